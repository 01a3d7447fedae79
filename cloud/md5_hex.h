// MD5 of a text as 32 lowercase hexadecimal characters: the digest used for
// request signatures and the login password hash.
//
// Thread-safe; no state.
#pragma once

#include <string>
#include <string_view>

namespace cloud {

// MD5 (RFC 1321) over the UTF-8 bytes of `text` (no terminating zero),
// written high nibble first, no separators.
std::wstring Md5Hex(std::wstring_view text);

// The same over bytes given directly.
std::string Md5HexOfBytes(std::string_view bytes);

}  // namespace cloud
