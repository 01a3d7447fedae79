// UTF-8 encoding and decoding of single code points, shared by every module
// that converts between wide text (wchar_t, UTF-32 here) and UTF-8 bytes.
// Thread-safe; no state.
#pragma once

#include <string>
#include <string_view>

namespace cbl {

constexpr char32_t kUtf8Replacement = 0xFFFD;

// True for code points UTF-8 can carry (not surrogates, not above U+10FFFF).
constexpr bool IsUtf8Encodable(char32_t c) {
  return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF);
}

// Appends the UTF-8 bytes of `c`; a code point that cannot be encoded is
// written as U+FFFD.
void AppendUtf8(std::string& out, char32_t c);

// Decodes the sequence at bytes[i] and advances i past it (at least one byte).
// Overlong forms, surrogates and truncated or malformed sequences give U+FFFD
// for their first byte only, so decoding resynchronises at once. i < size.
char32_t DecodeUtf8(std::string_view bytes, size_t& i);

// Every character of `text` as UTF-8, zero characters included; characters
// that cannot be encoded become U+FFFD.
std::string WideToUtf8(std::wstring_view text);

// Every byte of `bytes` decoded, zero bytes included; malformed sequences
// become U+FFFD as DecodeUtf8 says.
std::wstring Utf8ToWide(std::string_view bytes);

}  // namespace cbl
