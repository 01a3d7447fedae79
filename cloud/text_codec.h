// Conversions between the program's wide text (wchar_t, UTF-32 here) and the
// UTF-8 bytes of the platform's HTTP and WebSocket payloads. The narrow
// encoding of the whole program is UTF-8.
//
// Thread-safe; no state.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace cloud {

// UTF-8 bytes of `text`. A zero character ends the text. Code points that
// cannot be encoded (surrogates, values above U+10FFFF) become U+FFFD.
std::string ToUtf8(std::wstring_view text);

// Decodes the zero-terminated UTF-8 `bytes` into `text`. Malformed sequences
// become U+FFFD each. Returns false, leaving `text` empty, only for a null
// pointer.
bool FromUtf8(const char* bytes, std::wstring& text);

// Decodes exactly `bytes` (up to its first zero byte, like the overload above).
std::wstring FromUtf8(std::string_view bytes);

// The same into `text`, reusing its storage.
void FromUtf8Into(std::string_view bytes, std::wstring& text);

// Decodes at most `capacity` characters of `bytes` (up to its first zero
// byte) into `out`, as FromUtf8 would; returns how many were written.
size_t FromUtf8Prefix(std::string_view bytes, wchar_t* out, size_t capacity);

// SetFixedText(field, FromUtf8(bytes)) without the text in between.
template <size_t N>
void SetFixedTextFromUtf8(wchar_t (&field)[N], std::string_view bytes) {
  field[FromUtf8Prefix(bytes, field, N - 1)] = L'\0';
}

}  // namespace cloud
