// The legacy protocol over either carrier: text commands ending in "\r",
// and files as a 44-byte header followed by the raw bytes. No threads.
#pragma once

#include <string>

#include "libtether/legacy/legacy_link.h"

namespace legacy {

constexpr size_t kBlockSize = 102400;
constexpr size_t kReplyBuffer = 1024;

struct LegacyTimings {
  int headerWriteTimeoutMs = 500;
  int blockWriteTimeoutMs = 500;
  int headerReadTimeoutMs = 5000;
  int dataReadTimeoutMs = 3000;
};

// Sends `command` and reads its reply (reply mode 2: an acknowledgement
// first, then the reply kept), up to `attempts` times. 0 with `reply`; -3
// no reply; -4 an empty reply or "ERROR\r".
int SendCommand(LegacyLink& link, const std::string& command, std::string& reply, int timeoutMs, int attempts,
                int replyMode);
// 0; -1 the local file cannot be read; -2 header not sent; -3 not every
// byte was written; -5 the remote name does not fit the header (nothing sent).
int SendFile(LegacyLink& link, const std::string& localPath, const std::string& remoteName,
             const LegacyTimings& timings = {});
// 0; -1 no whole header; -2 header length not 44 or size 0; -4 the local file
// cannot be written; -5 MD5 differs (nothing is kept); -6 the data stopped
// before the announced size (nothing is kept).
int ReceiveFile(LegacyLink& link, const std::string& localPath, const LegacyTimings& timings = {});

}  // namespace legacy
