// The write callback the OPC library calls when a client wrote points: each
// written point goes to the platform as one message on the COV channel, one
// at a time.
#pragma once

#include <cstdint>
#include <string>

#include "shared/catalog.h"

namespace channels {

// Clock milliseconds a writer waits for the write lock, and for the COV
// sending thread to hand its message to the connection.
inline constexpr int64_t kWriteLockWaitMs = 5000;
inline constexpr int64_t kWriteSentWaitMs = 5000;

// The message for one written point:
// {"monitorId":"<id>","value":"<text>","markId":1} (UTF-8).
std::string WriteBackMessage(const MPInfo& point);

// The write callback (WriteCallbackFn). Logs "ReadData"; returns 1 when given
// no map. Otherwise sends the points in ascending monitorId through the COV
// mailbox under the bound session link's write lock and returns 0 once
// every message has been handed to the connection, or -1 at the first point
// that could not be (no link bound, lock or COV channel not available within
// the waits above; logged, the
// mailbox left empty, the remaining points not sent). Blocks; any thread.
int WriteCallback(MPInfoMap* points);

}  // namespace channels
