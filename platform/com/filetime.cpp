/*
 * Converts the realtime clock into FILETIME ticks of 100 nanoseconds, offset by kUnixEpochTicks.
 */
#include <time.h>

#include "platform/com/types.h"

void GetSystemTimeAsFileTime(FILETIME* out) {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  // Sub-tick time is truncated: 999 nanoseconds adds 9 ticks.
  uint64_t ticks = platform::com::kUnixEpochTicks + static_cast<uint64_t>(now.tv_sec) * 10000000ull +
                   static_cast<uint64_t>(now.tv_nsec) / 100u;
  *out = platform::com::TicksToFileTime(ticks);
}
