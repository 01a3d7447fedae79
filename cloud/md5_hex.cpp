#include "cloud/md5_hex.h"

#include <openssl/evp.h>

#include <memory>

#include "cloud/text_codec.h"

namespace cloud {

std::string Md5HexOfBytes(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // EVP_Digest only fails when the default provider is unusable; an empty
  // result then makes every signature check fail instead of passing.
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr) != 1 || length != 16) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(32);
  for (unsigned int i = 0; i < length; ++i) {
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0x0F]);
  }
  return hex;
}

std::wstring Md5Hex(std::wstring_view text) {
  const std::string hex = Md5HexOfBytes(ToUtf8(text));
  return std::wstring(hex.begin(), hex.end());
}

}  // namespace cloud
