// CPackage: the unit of every exchange with a device, in its two framings.
//
// TCP frame (little-endian): "TP", sessionId u32, packageType u16,
// packageId u32, appDataLen u32, appData.
// HID frame: report id 0, "UH", the same four fields, appData, CRC-16/XMODEM
// of bytes 1 .. end of appData, zero padding up to reportLength.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tether {

enum PackageType : uint16_t {
  PACKAGE_TYPE_REQUEST = 0x9001,
  PACKAGE_TYPE_REQUEST_NOREPLY = 0x9011,
  PACKAGE_TYP_ACK = 0x9002,
  PACKAGE_TYPE_RESPONSE = 0x9003,
  PACKAGE_TYPE_DATA = 0x9004,
  PACKAGE_TYPE_DATA_NOACK = 0x9014,
  PACKAGE_TYPE_RETRY = 0x9005,
  PACKAGE_TYPE_RETRY_NOACK = 0x9015,
};

// Packages of a type with this bit are sent without reserving or awaiting an answer.
constexpr uint16_t kNoAnswerBit = 0x10;

constexpr int kFrameModeHid = 1;
constexpr int kFrameModeTcp = 2;

constexpr size_t kTcpHeaderSize = 16;
constexpr size_t kHidHeaderSize = 17;
// Largest appData a TCP receiver accepts; senders use at most kTcpChunkSize.
constexpr size_t kMaxTcpAppData = 4097;
constexpr size_t kTcpChunkSize = 4096;

// Comm types opening the appData of requests and responses.
inline constexpr char COMM_TYPE_COMMAND[] = "60";
inline constexpr char COMM_TYPE_TRANSFER_START[] = "70";
inline constexpr char COMM_TYPE_TRANSFER_FINISH[] = "71";
inline constexpr char COMM_TYPE_UPLOAD[] = "80";
inline constexpr char STR_OK[] = "ok";
inline constexpr char STR_ERROR[] = "error";

class CPackage {
 public:
  uint16_t packageType = 0;
  uint32_t packageId = 0;
  uint32_t sessionId = 0;
  std::string appData;
  int32_t reportLength = 0;
  int32_t frameMode = kFrameModeTcp;

  // Clears `out` and writes the frame; returns its length, or -1 when
  // appData does not fit the framing (HID: header, data and checksum must fit
  // reportLength).
  int pack(std::vector<uint8_t>& out) const;

  // Fills the fields from one received frame, framing chosen by frameMode.
  // 0; -1 no buffer; -2 shorter than the header (TCP 16, HID 17 + 2 checksum
  // bytes); -3 HID report id not 0; -4 wrong magic; -5 HID checksum wrong;
  // -6 appDataLen runs past the received bytes.
  int unpack(const uint8_t* bytes, size_t n);
};

// True for the package types a receiver knows.
bool IsKnownPackageType(uint16_t type);

}  // namespace tether
