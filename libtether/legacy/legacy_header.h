// The 44-byte header before a file of the legacy protocol (little-endian):
// header length (44), a 36-byte NUL-terminated text (the remote name when
// the host sends, the file's MD5 when the device sends), file size.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace legacy {

constexpr size_t kHeaderSize = 44;
constexpr size_t kHeaderTextField = 36;  // at most 35 bytes of text

struct LegacyHeader {
  uint32_t length = kHeaderSize;
  std::string text;
  uint32_t fileSize = 0;
};

// False when the text does not fit its field (35 bytes at most).
bool EncodeLegacyHeader(const LegacyHeader& header, std::array<uint8_t, kHeaderSize>& out);
// Reads exactly 44 bytes; the text ends at its first zero byte or the field's end.
LegacyHeader DecodeLegacyHeader(const uint8_t* bytes);

}  // namespace legacy
