// stdMd5: MD5 (RFC 1321) of buffers and files, over OpenSSL's EVP.
// Stateless apart from the hex case; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace tether {

class stdMd5 {
 public:
  explicit stdMd5(bool upperCase = false) : m_upperCase(upperCase) {}

  // 16 raw bytes into `digest`; 0, or -1 when data (with size > 0) or digest is absent.
  int digest(const void* data, size_t size, uint8_t digest[16]) const;
  // MD5 of an open file read from its current position in 512-byte blocks, as
  // hex text; 0, or -2 on a read error.
  int digestFile(FILE* file, std::string& hex) const;
  // MD5 of the file at `path` (UTF-8) as 32 hex characters; 0, or -2 when it
  // cannot be opened or read.
  int digestFile(const std::string& path, std::string& hex) const;

  std::string toHex(const uint8_t digest[16]) const;

 private:
  bool m_upperCase;
};

}  // namespace tether
