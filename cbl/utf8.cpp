/*
 * Encodes code points to UTF-8 and decodes them one sequence at a time; the wide-string
 * conversions loop over these, one wchar_t per code point.
 */
#include "cbl/utf8.h"

#include <cstdint>

namespace cbl {

void AppendUtf8(std::string& out, char32_t c) {
  // Surrogates and values above U+10FFFF become U+FFFD before the byte count is chosen.
  if (!IsUtf8Encodable(c)) c = kUtf8Replacement;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    // Example: U+00E9 gives 0xC0|3 = C3 and 0x80|0x29 = A9.
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

char32_t DecodeUtf8(std::string_view bytes, size_t& i) {
  const auto lead = static_cast<unsigned char>(bytes[i]);
  size_t extra;
  char32_t c;
  char32_t minimum;
  if (lead < 0x80) {
    ++i;
    return lead;
  } else if ((lead & 0xE0) == 0xC0) {
    // Each branch keeps the lead's payload bits and the smallest value that needs this many bytes,
    // so overlong forms are rejected below.
    extra = 1, c = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    extra = 2, c = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    extra = 3, c = lead & 0x07, minimum = 0x10000;
  } else {
    ++i;
    return kUtf8Replacement;
  }
  // Fewer than extra bytes follow the lead, so the sequence is truncated.
  if (bytes.size() - i <= extra) {
    ++i;
    return kUtf8Replacement;
  }
  for (size_t k = 1; k <= extra; ++k) {
    const auto next = static_cast<unsigned char>(bytes[i + k]);
    if ((next & 0xC0) != 0x80) {
      ++i;
      return kUtf8Replacement;
    }
    c = (c << 6) | (next & 0x3F);
  }
  // Example: C0 80 decodes to 0, below the minimum 0x80, so it yields U+FFFD and advances one
  // byte.
  if (c < minimum || !IsUtf8Encodable(c)) {
    ++i;
    return kUtf8Replacement;
  }
  i += extra + 1;
  return c;
}

std::string WideToUtf8(std::wstring_view text) {
  std::string out;
  out.reserve(text.size());
  for (wchar_t w : text) AppendUtf8(out, static_cast<char32_t>(static_cast<uint32_t>(w)));
  return out;
}

std::wstring Utf8ToWide(std::string_view bytes) {
  std::wstring out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) out.push_back(static_cast<wchar_t>(DecodeUtf8(bytes, i)));
  return out;
}

}  // namespace cbl
