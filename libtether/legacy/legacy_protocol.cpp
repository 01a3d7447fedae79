/*
 * Runs the legacy exchanges over any LegacyLink: a command with its text reply, sending a file as
 * a header followed by raw blocks, and receiving a file into a side file. A received file replaces
 * its target only after its MD5 matches the one the device sent. Each call blocks until it
 * finishes or a step fails.
 */
#include "libtether/legacy/legacy_protocol.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <vector>

#include "libtether/endpoint.h"
#include "libtether/legacy/legacy_header.h"
#include "libtether/log.h"
#include "libtether/std_md5.h"

namespace legacy {

int SendCommand(LegacyLink& link, const std::string& command, std::string& reply, int timeoutMs, int attempts,
                int replyMode) {
  reply.clear();
  // The byte past kReplyBuffer is never written by the read, so the reply stays NUL-terminated
  // when it is taken as a C string below.
  std::vector<uint8_t> buffer(kReplyBuffer + 1);
  int read = -1;
  // An attempts value below 1 still makes one attempt. A failed send or an empty read moves on to
  // the next attempt, and only the last read's code is logged.
  for (int attempt = 0; attempt < std::max(attempts, 1); ++attempt) {
    if (link.send(reinterpret_cast<const uint8_t*>(command.data()), command.size(), timeoutMs) < 0) continue;
    std::fill(buffer.begin(), buffer.end(), 0);
    read = link.receiveSome(buffer.data(), kReplyBuffer, timeoutMs);
    // In reply mode 2 the first read is the acknowledgement and is thrown away. If the second read
    // fails, the whole command is sent again on the next attempt.
    if (read > 0 && replyMode == 2) {
      std::fill(buffer.begin(), buffer.end(), 0);
      read = link.receiveSome(buffer.data(), kReplyBuffer, timeoutMs);
    }
    if (read > 0) break;
  }
  if (read <= 0) {
    TETHER_LOG_ERROR("recv data error, return value = %d.", read);
    return -3;
  }
  reply.assign(reinterpret_cast<const char*>(buffer.data()));
  if (reply.empty() || reply == "ERROR\r") {
    TETHER_LOG_ERROR("recv data is empty or equal than error\n.");
    return -4;
  }
  return 0;
}

int SendFile(LegacyLink& link, const std::string& localPath, const std::string& remoteName,
             const LegacyTimings& timings) {
  std::ifstream in(localPath, std::ios::binary);
  const int64_t size = tether::Endpoint::getFileSize(localPath);
  if (!in || size < 0) {
    TETHER_LOG_ERROR("%s open failed", localPath.c_str());
    return -1;
  }
  LegacyHeader header;
  header.text = remoteName;
  header.fileSize = static_cast<uint32_t>(size);
  std::array<uint8_t, kHeaderSize> bytes;
  if (!EncodeLegacyHeader(header, bytes)) {
    TETHER_LOG_ERROR("remote name of %zu bytes does not fit the header.", remoteName.size());
    return -5;
  }
  link.clearRemain();
  const int sent = link.send(bytes.data(), bytes.size(), timings.headerWriteTimeoutMs);
  if (sent != static_cast<int>(bytes.size())) {
    TETHER_LOG_ERROR("sendData error, return value = %d.", sent);
    return -2;
  }
  std::vector<char> block(kBlockSize);
  int64_t written = 0;
  // Blocks are up to 102400 bytes; for example, a 250000-byte file goes as 102400, 102400, 45200.
  // A failed or empty send ends the loop, and the size check below reports it.
  while (in) {
    in.read(block.data(), static_cast<std::streamsize>(block.size()));
    const std::streamsize got = in.gcount();
    if (got <= 0) break;
    const int n = link.send(reinterpret_cast<const uint8_t*>(block.data()), static_cast<size_t>(got),
                            timings.blockWriteTimeoutMs);
    if (n <= 0) break;
    written += n;
  }
  if (written != size) {
    TETHER_LOG_ERROR("write length is not equal than file size.");
    return -3;
  }
  return 0;
}

int ReceiveFile(LegacyLink& link, const std::string& localPath, const LegacyTimings& timings) {
  std::array<uint8_t, kHeaderSize> bytes{};
  const int got = link.receiveExact(bytes.data(), bytes.size(), timings.headerReadTimeoutMs);
  if (got != static_cast<int>(kHeaderSize)) {
    TETHER_LOG_ERROR("recv data error, return value = %d.", got);
    return -1;
  }
  const LegacyHeader header = DecodeLegacyHeader(bytes.data());
  // A length other than 44 means these bytes are not a legacy header. A size of 0 leaves nothing
  // to receive.
  if (header.length != kHeaderSize || header.fileSize == 0) {
    TETHER_LOG_ERROR("downLoadif size error or filesize less than 0");
    return -2;
  }
  // The data goes to a side file first: a short or damaged file never
  // replaces what is at the local path.
  const std::string partial = localPath + ".part";
  FILE* out = fopen(partial.c_str(), "wb");
  if (out == nullptr) {
    TETHER_LOG_ERROR("failed to open file.");
    return -4;
  }
  std::vector<uint8_t> block(kBlockSize);
  uint32_t received = 0;
  int result = 0;
  while (received < header.fileSize) {
    // Each piece is a whole block or the remainder; for example, 150000 bytes arrive as 102400,
    // then 47600.
    const size_t piece = std::min<size_t>(kBlockSize, header.fileSize - received);
    if (link.receiveExact(block.data(), piece, timings.dataReadTimeoutMs) != static_cast<int>(piece)) {
      TETHER_LOG_ERROR("file data stopped after %u of %u bytes.", received, header.fileSize);
      result = -6;
      break;
    }
    if (fwrite(block.data(), 1, piece, out) != piece) {
      TETHER_LOG_ERROR("failed to open file.");
      result = -4;
      break;
    }
    received += static_cast<uint32_t>(piece);
  }
  // A failed close is reported as -4 only when nothing failed before it, so the first error code
  // is kept.
  if (fclose(out) != 0 && result == 0) result = -4;
  std::string md5;
  // The digest is taken of the side file as it was written and compared with the header text.
  if (result == 0 && (tether::stdMd5().digestFile(partial, md5) != 0 || md5 != header.text)) {
    TETHER_LOG_ERROR("md5 check error.");
    result = -5;
  }
  if (result == 0 && rename(partial.c_str(), localPath.c_str()) != 0) result = -4;
  // Any failure, a failed rename included, deletes the side file.
  if (result != 0) remove(partial.c_str());
  return result;
}

}  // namespace legacy
