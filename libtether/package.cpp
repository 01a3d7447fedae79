/*
 * Encodes and decodes packages in the little-endian TCP or HID framing. The HID framing adds the
 * leading report id, a CRC over everything after it and zero padding up to the report length.
 * unpack checks size, magic, length and checksum before it sets any field.
 */
#include "libtether/package.h"

#include "libtether/crc16.h"

namespace tether {

namespace {

void PutU16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}

void PutU32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

uint16_t GetU16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

uint32_t GetU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace

int CPackage::pack(std::vector<uint8_t>& out) const {
  out.clear();
  const bool hid = frameMode == kFrameModeHid;
  // For example, reportLength 64 allows at most 64 - 17 - 2 = 45 bytes of appData; a reportLength
  // of 0 or less rejects even empty data.
  if (hid && kHidHeaderSize + appData.size() + 2 > static_cast<size_t>(reportLength > 0 ? reportLength : 0)) {
    return -1;
  }
  if (appData.size() > UINT32_MAX) return -1;
  out.reserve((hid ? kHidHeaderSize + 2 : kTcpHeaderSize) + appData.size());
  if (hid) out.push_back(0);
  out.push_back(hid ? 'U' : 'T');
  out.push_back(hid ? 'H' : 'P');
  PutU32(out, sessionId);
  PutU16(out, packageType);
  PutU32(out, packageId);
  PutU32(out, static_cast<uint32_t>(appData.size()));
  out.insert(out.end(), appData.begin(), appData.end());
  if (hid) {
    PutU16(out, Crc16Xmodem(out.data() + 1, out.size() - 1));
    // The frame now has exactly reportLength bytes, and that count is returned.
    out.resize(static_cast<size_t>(reportLength), 0);
  }
  return static_cast<int>(out.size());
}

int CPackage::unpack(const uint8_t* bytes, size_t n) {
  if (bytes == nullptr) return -1;
  const bool hid = frameMode == kFrameModeHid;
  const size_t header = hid ? kHidHeaderSize : kTcpHeaderSize;
  if (n < header + (hid ? 2 : 0)) return -2;
  if (hid && bytes[0] != 0) return -3;
  const uint8_t* p = bytes + (hid ? 1 : 0);
  if (p[0] != (hid ? 'U' : 'T') || p[1] != (hid ? 'H' : 'P')) return -4;
  // Offsets count from the magic: session id at 2, type at 6, package id at 8, length at 12.
  const uint32_t length = GetU32(p + 12);
  // n is already known to be at least the header (plus 2 on HID), so subtracting from n cannot
  // wrap, as adding to a huge length could.
  if (length > n - header - (hid ? 2 : 0)) return -6;
  if (hid) {
    // On HID the CRC sits right after appData, at header + length; the padding past it is not
    // checked.
    const uint16_t expected = GetU16(bytes + header + length);
    if (Crc16Xmodem(bytes + 1, header - 1 + length) != expected) return -5;
  }
  sessionId = GetU32(p + 2);
  packageType = GetU16(p + 6);
  packageId = GetU32(p + 8);
  appData.assign(reinterpret_cast<const char*>(bytes + header), length);
  return 0;
}

bool IsKnownPackageType(uint16_t type) {
  switch (type) {
    case PACKAGE_TYPE_REQUEST:
    case PACKAGE_TYPE_REQUEST_NOREPLY:
    case PACKAGE_TYP_ACK:
    case PACKAGE_TYPE_RESPONSE:
    case PACKAGE_TYPE_DATA:
    case PACKAGE_TYPE_DATA_NOACK:
    case PACKAGE_TYPE_RETRY:
    case PACKAGE_TYPE_RETRY_NOACK:
      return true;
    default:
      return false;
  }
}

}  // namespace tether
