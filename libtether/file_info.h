// _FileInfo, the file information block after "70", and the two-path payload
// after "80". Decoders bound every field by its size and never read past the
// received bytes.
#pragma once

#include <cstdint>
#include <string>

namespace tether {

constexpr size_t kFileInfoSize = 300;   // as sent and expected on TCP
constexpr size_t kFilePathField = 256;  // NUL-terminated, at most 255 bytes of text
constexpr size_t kFileMd5Field = 32;
constexpr size_t kUploadPathField = 256;  // each of the two fields after "80"

struct _FileInfo {
  uint32_t fileSize = 0;
  uint32_t lOffset = 0;
  std::string filePath;  // at most 255 bytes
  std::string fileMd5;   // empty or 32 hex characters

  // The 300-byte block (paths longer than 255 bytes are cut).
  std::string encode() const;
  // Reads a block from `data`; false when fewer than 264 bytes arrived. A
  // missing MD5 field reads as empty.
  bool decode(const std::string& data, size_t offset = 0);
};

// "80" payload after the comm type: the two 256-byte path fields.
std::string EncodeUploadPaths(const std::string& sourcePath, const std::string& destinationPath);
// False when the payload (comm type included) ends before the second field.
bool DecodeUploadPaths(const std::string& payload, std::string& sourcePath, std::string& destinationPath);

// True for 32 hexadecimal characters.
bool IsMd5Text(const std::string& text);

}  // namespace tether
