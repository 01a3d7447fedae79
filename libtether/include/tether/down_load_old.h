// libtether's session with a device that speaks only the legacy text
// protocol (its version query answers "V1.0"): commands ending in "\r", and
// files as a 44-byte header followed by the raw bytes. What the device does
// with a file follows from the commands sent before it.
//
// Results: 0 success, negative failure. Every call blocks the caller's
// thread until done; one host thread per object. Copies share the transport.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "tether/down_load_new.h"
#include "tether/export.h"

class CHidCommOpOld;
class CTcpCommOpOld;

class TETHER_API CDownLoadOld {
 public:
  CDownLoadOld();
  // HID through the given backend instead of the system's HID devices (tests).
  explicit CDownLoadOld(std::shared_ptr<hidcomm::HidBackend> hidBackend);
  CDownLoadOld(const CDownLoadOld& other);
  CDownLoadOld& operator=(const CDownLoadOld& other);
  virtual ~CDownLoadOld();

  // HID_OLD: opens the first device with the ids (0 matches any). ETH_OLD:
  // connects within 6000 ms. 0 (also when already open); -2 failed. Other types: 0.
  int initCommDevice(COMM_DEVICE device, uint16_t vendorId, uint16_t productId, const char* serverIp,
                     uint16_t serverPort);
  int reinitCommDevice();
  int closeCommDevice();
  bool isInit() const;

  // Sends a command and copies at most outSize - 1 reply bytes and a zero
  // into `out`. replyMode 2: the device acknowledges first, then replies.
  // 0; -1 missing argument or transport; -2 no reply, or "ERROR\r".
  int executeCmd(const char* cmd, char* out, size_t outSize, int timeoutMs, int attempts, int replyMode = 1);
  // Raw bytes: the count, or -1 no data, -2 size 0, -3 no transport, or the carrier's code.
  int sendData(const uint8_t* data, size_t size, int timeoutMs);
  int recvData(uint8_t* buffer, size_t size, int timeoutMs);
  // Sends a local file under `remoteName` (at most 35 bytes): 0; -1 cannot be
  // read; -2 header not sent; -3 not all bytes written; -5 name too long.
  int downloadFile(const char* localPath, const char* remoteName);
  // Receives the file the device sends and checks its MD5: 0; -1 no header;
  // -2 bad header; -4 cannot write; -5 MD5 differs; -6 data stopped.
  int uploadFile(const char* localPath);
  int clearRemainData();
  std::string lastReply() const { return m_reply; }

 private:
  std::shared_ptr<hidcomm::HidBackend> m_hidBackend;
  std::shared_ptr<CHidCommOpOld> m_pHidOldOp;
  std::shared_ptr<CTcpCommOpOld> m_pEthOldOp;
  COMM_DEVICE m_deviceType = static_cast<COMM_DEVICE>(0);
  uint16_t m_vendorId = 0;
  uint16_t m_productId = 0;
  std::string m_serverIp;
  uint16_t m_serverPort = 0;
  std::string m_reply;
};
