/*
 * Converts between wide text and UTF-8 one unit at a time: ASCII is copied directly, and
 * everything else goes to the cbl encoder or decoder. Every converter stops at the first zero, so
 * an embedded zero ends the text. Both FromUtf8 overloads lead into FromUtf8Into.
 */
#include "cloud/text_codec.h"

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "cbl/utf8.h"

namespace cloud {

std::string ToUtf8(std::wstring_view text) {
  std::string out;
  // Reserves one byte per character, enough for all-ASCII text.
  out.reserve(text.size());
  for (wchar_t w : text) {
    if (w == L'\0') break;
    // Passing through wchar_t's unsigned type keeps a negative wchar_t from sign-extending into
    // char32_t.
    const auto c = static_cast<char32_t>(static_cast<std::make_unsigned_t<wchar_t>>(w));
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));  // most of what is sent
    } else {
      cbl::AppendUtf8(out, c);
    }
  }
  return out;
}

std::wstring FromUtf8(std::string_view bytes) {
  std::wstring text;
  FromUtf8Into(bytes, text);
  return text;
}

void FromUtf8Into(std::string_view bytes, std::wstring& text) {
  bytes = bytes.substr(0, bytes.find('\0'));
  text.clear();
  text.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c < 0x80) {
      text.push_back(static_cast<wchar_t>(c));
      ++i;
    } else {
      // The loop does not advance i here; it relies on DecodeUtf8 to move i past the sequence.
      text.push_back(static_cast<wchar_t>(cbl::DecodeUtf8(bytes, i)));
    }
  }
}

size_t FromUtf8Prefix(std::string_view bytes, wchar_t* out, size_t capacity) {
  size_t count = 0;
  // Stops at capacity, so a capacity of 0 writes nothing. SetFixedTextFromUtf8 passes N - 1 to
  // leave room for the terminator.
  for (size_t i = 0; i < bytes.size() && count < capacity; ++count) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c == 0) break;
    if (c < 0x80) {
      out[count] = static_cast<wchar_t>(c);
      ++i;
    } else {
      out[count] = static_cast<wchar_t>(cbl::DecodeUtf8(bytes, i));
    }
  }
  return count;
}

bool FromUtf8(const char* bytes, std::wstring& text) {
  text.clear();
  if (bytes == nullptr) return false;
  text = FromUtf8(std::string_view(bytes, std::strlen(bytes)));
  return true;
}

}  // namespace cloud
