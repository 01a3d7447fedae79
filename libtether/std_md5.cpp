/*
 * Computes MD5 digests through OpenSSL's EVP interface: in one call for a buffer, or block by
 * block over a file. toHex renders the 16 raw bytes as hex text in the chosen case.
 */
#include "libtether/std_md5.h"

#include <openssl/evp.h>

#include <memory>

namespace tether {

namespace {

using DigestContext = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

}  // namespace

int stdMd5::digest(const void* data, size_t size, uint8_t digest[16]) const {
  // A null buffer is accepted when its size is 0.
  if ((data == nullptr && size > 0) || digest == nullptr) return -1;
  unsigned int length = 0;
  return EVP_Digest(data, size, digest, &length, EVP_md5(), nullptr) == 1 ? 0 : -1;
}

int stdMd5::digestFile(FILE* file, std::string& hex) const {
  if (file == nullptr) return -2;
  // The unique_ptr frees the context on every early return.
  DigestContext context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_md5(), nullptr) != 1) return -2;
  unsigned char block[512];
  size_t got = 0;
  // A return of 0 from fread ends the loop both at end of file and on a read error; the ferror
  // check below tells the two apart.
  while ((got = fread(block, 1, sizeof block, file)) > 0) {
    if (EVP_DigestUpdate(context.get(), block, got) != 1) return -2;
  }
  if (ferror(file)) return -2;
  uint8_t raw[16];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context.get(), raw, &length) != 1) return -2;
  hex = toHex(raw);
  return 0;
}

int stdMd5::digestFile(const std::string& path, std::string& hex) const {
  FILE* file = fopen(path.c_str(), "rb");
  if (file == nullptr) return -2;
  const int result = digestFile(file, hex);
  fclose(file);
  return result;
}

std::string stdMd5::toHex(const uint8_t digest[16]) const {
  const char* digits = m_upperCase ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string hex;
  for (int i = 0; i < 16; ++i) {
    // The high nibble comes first: byte 0xA7 becomes "a7", or "A7" in upper case.
    hex.push_back(digits[digest[i] >> 4]);
    hex.push_back(digits[digest[i] & 0xF]);
  }
  return hex;
}

}  // namespace tether
