/*
 * Serializes _FileInfo into a fixed 300-byte block of little-endian integers and zero-padded text,
 * and builds and parses the two-path upload payload. Readers stop at each field's width or at the
 * received data's end.
 */
#include "libtether/file_info.h"

#include <cctype>
#include <cstring>

namespace tether {

namespace {

void PutU32(std::string& out, uint32_t v) {
  // Little-endian: 0x01020304 becomes the bytes 04 03 02 01.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}

uint32_t GetU32(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<uint8_t>(s[at + i])) << (8 * i);
  return v;
}

// A zero-padded field of `width` bytes holding at most width - 1 bytes of text.
std::string Field(const std::string& text, size_t width) {
  // Leaves room for the NUL: a 300-character path in a 256-byte field keeps 255 characters.
  std::string field = text.substr(0, width - 1);
  field.resize(width, '\0');
  return field;
}

// The text of a field up to its first zero byte, never past `end`.
std::string ReadField(const std::string& data, size_t begin, size_t width) {
  if (begin >= data.size()) return {};
  const size_t end = std::min(data.size(), begin + width);
  const size_t zero = data.find('\0', begin);
  // Stops at the first zero byte or at `end`, whichever comes first.
  return data.substr(begin, (zero == std::string::npos || zero > end ? end : zero) - begin);
}

}  // namespace

std::string _FileInfo::encode() const {
  std::string block;
  block.reserve(kFileInfoSize);
  PutU32(block, fileSize);
  PutU32(block, lOffset);
  block += Field(filePath, kFilePathField);
  // An invalid MD5 is written as 32 zero bytes.
  std::string md5 = IsMd5Text(fileMd5) ? fileMd5 : std::string();
  md5.resize(kFileMd5Field, '\0');
  block += md5;
  // The fields fill 4 + 4 + 256 + 32 = 296 bytes, padded to 300.
  block.resize(kFileInfoSize, '\0');
  return block;
}

bool _FileInfo::decode(const std::string& data, size_t offset) {
  // 264 bytes cover the sizes and path; the MD5 field may be absent, in which case ReadField
  // returns empty.
  if (data.size() < offset + 8 + kFilePathField) return false;
  fileSize = GetU32(data, offset);
  lOffset = GetU32(data, offset + 4);
  // Width 255 keeps the last path byte as the terminator.
  filePath = ReadField(data, offset + 8, kFilePathField - 1);
  fileMd5 = ReadField(data, offset + 8 + kFilePathField, kFileMd5Field);
  if (!IsMd5Text(fileMd5)) fileMd5.clear();
  return true;
}

std::string EncodeUploadPaths(const std::string& sourcePath, const std::string& destinationPath) {
  return Field(sourcePath, kUploadPathField) + Field(destinationPath, kUploadPathField);
}

bool DecodeUploadPaths(const std::string& payload, std::string& sourcePath, std::string& destinationPath) {
  // Needs at least one byte past the first field, so the second field can start.
  if (payload.size() <= 2 + kUploadPathField) return false;
  sourcePath = ReadField(payload, 2, kUploadPathField - 1);
  destinationPath = ReadField(payload, 2 + kUploadPathField, kUploadPathField - 1);
  return true;
}

bool IsMd5Text(const std::string& text) {
  if (text.size() != kFileMd5Field) return false;
  for (char c : text) {
    if (!isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

}  // namespace tether
