/*
 * Keeps the process log as a function-local static, created with defaults on first call, and
 * formats printf-style messages into it at mapped levels.
 */
#include "cbl/process_log.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

namespace cbl {

CLogFileBase& ProcessLog() {
  static CLogFileBase log;
  return log;
}

void WriteLog(int level, const char* format, ...) {
  int fileLevel;
  switch (level) {
    case 0:
    case 3:
    case 4:
      fileLevel = CLogFileBase::LEVEL_INFO;
      break;
    case 1:
      fileLevel = CLogFileBase::LEVEL_WARNING;
      break;
    case 2:
      fileLevel = CLogFileBase::LEVEL_ERROR;
      break;
    default:
      return;
  }
  char small[1024];
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  // A first pass into a 1024-byte stack buffer; the copied argument list serves the second pass,
  // since a consumed va_list cannot be reused.
  const int needed = std::vsnprintf(small, sizeof small, format, args);
  va_end(args);
  std::string message;
  if (needed < 0) {
    va_end(again);
    return;
  }
  // needed excludes the terminator, so a 1024-character message takes the heap path with a
  // 1025-byte buffer.
  if (static_cast<size_t>(needed) < sizeof small) {
    message.assign(small, static_cast<size_t>(needed));
  } else {
    std::vector<char> large(static_cast<size_t>(needed) + 1);
    std::vsnprintf(large.data(), large.size(), format, again);
    message.assign(large.data(), static_cast<size_t>(needed));
  }
  va_end(again);
  ProcessLog().write(fileLevel, message, -1);
}

}  // namespace cbl
