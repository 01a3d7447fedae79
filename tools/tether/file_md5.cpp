/*
 * Streams a file in 64 KiB blocks through OpenSSL's EVP MD5 and formats the 16-byte digest as
 * lower-case hex; an empty string means the file could not be opened or a read failed.
 */
#include "tools/tether/file_md5.h"

#include <openssl/evp.h>

#include <cstdio>
#include <vector>

namespace tethertool {

std::string FileMd5(const std::string& path) {
  FILE* file = fopen(path.c_str(), "rb");
  if (file == nullptr) return {};
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  EVP_DigestInit_ex(context, EVP_md5(), nullptr);
  std::vector<unsigned char> block(1 << 16);
  size_t got = 0;
  while ((got = fread(block.data(), 1, block.size(), file)) > 0) EVP_DigestUpdate(context, block.data(), got);
  unsigned char digest[16];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context, digest, &length);
  EVP_MD_CTX_free(context);
  // Checked after finalising so the digest context is freed on every path.
  const bool failed = ferror(file) != 0;
  fclose(file);
  if (failed) return {};
  std::string hex;
  char pair[3];
  for (unsigned char byte : digest) {
    // "%02x" keeps leading zeros, so every byte gives two characters and the result is always 32
    // long; pair has room for the terminating NUL.
    snprintf(pair, sizeof pair, "%02x", byte);
    hex += pair;
  }
  return hex;
}

}  // namespace tethertool
