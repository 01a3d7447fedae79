/*
 * Formats error records into a 1024-byte buffer and passes them to log4cplus's root logger;
 * diagnostics go straight to standard error.
 */
#include "libtether/log.h"

#include <log4cplus/logger.h>
#include <log4cplus/loglevel.h>

#include <cstdio>
#include <string>

namespace tether::detail {

void LogError(const char* file, int line, const char* function, const char* format, ...) {
  log4cplus::Logger root = log4cplus::Logger::getRoot();
  if (!root.isEnabledFor(log4cplus::ERROR_LOG_LEVEL)) return;
  char buffer[1024];
  va_list args;
  va_start(args, format);
  // Messages longer than 1023 bytes are cut off; vsnprintf always ends the buffer with a zero.
  vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  root.forcedLog(log4cplus::ERROR_LOG_LEVEL, std::string(buffer), file, line, function);
}

void Diagnostic(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vfprintf(stderr, format, args);
  va_end(args);
}

}  // namespace tether::detail
