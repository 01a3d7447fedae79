/*
 * Packs and unpacks the 44-byte legacy header at fixed offsets: the length at byte 0, the text at
 * byte 4 and the file size at byte 40, each number as four little-endian bytes.
 */
#include "libtether/legacy/legacy_header.h"

#include <cstring>

namespace legacy {

namespace {
void PutU32(uint8_t* at, uint32_t value) {
  // Byte i takes bits 8i to 8i+7, so 44 is written as 2C 00 00 00.
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}
uint32_t GetU32(const uint8_t* at) {
  uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value |= static_cast<uint32_t>(at[i]) << (8 * i);
  return value;
}
}  // namespace

bool EncodeLegacyHeader(const LegacyHeader& header, std::array<uint8_t, kHeaderSize>& out) {
  // A 36-byte text would leave no terminating zero in its field; the fill below zeroes whatever
  // the text leaves unused.
  if (header.text.size() >= kHeaderTextField) return false;
  out.fill(0);
  PutU32(out.data(), header.length);
  std::memcpy(out.data() + 4, header.text.data(), header.text.size());
  PutU32(out.data() + 40, header.fileSize);
  return true;
}

LegacyHeader DecodeLegacyHeader(const uint8_t* bytes) {
  LegacyHeader header;
  header.length = GetU32(bytes);
  const char* text = reinterpret_cast<const char*>(bytes + 4);
  header.text.assign(text, strnlen(text, kHeaderTextField));
  header.fileSize = GetU32(bytes + 40);
  return header;
}

}  // namespace legacy
