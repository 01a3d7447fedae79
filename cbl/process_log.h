// The one log of a deliverable. Tagwell and libtagdepot.so each link their own
// copy of cbl, so each process image (executable or library) has its own
// instance, configured by its start-up code with ProcessLog().limit(...).
#pragma once

#include "cbl/log_file_base.h"

namespace cbl {

// The process-wide log, created with defaults on first use.
CLogFileBase& ProcessLog();

// Writes a printf-style message at a level: 0 INFO, 1 WARNING, 2 ERROR,
// 3 and 4 are written as INFO, any other level writes nothing. Thread-safe.
void WriteLog(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace cbl
