// The update thread `simulate`: every cycle (a 10 ms pause, then one pass)
// it publishes the value records changed since the last cycle to the
// toolkit's cache, every tag reading with the cycle's time stamp, and it
// answers CloseServer's request by dropping the
// host's reference. It runs while serverRunning is 1 and no stop was asked.
//
// Start, close and stop are called from the host's export threads only.
#pragma once

#include <vector>

#include "platform/lightopc/lightopc.h"

namespace tagdepot {

// Starts the thread unless it is running already. False when it could not
// be started.
bool StartUpdateThread();

// Asks the thread to answer the close request and blocks until it did, or
// until it is not running (never started, or already ended): then nobody
// answers and nothing is waited for.
void RequestCloseAndWait();

// Ends the thread if it runs (whatever the client count) and joins it.
void StopUpdateThread();

namespace detail {
// One publishing pass over the changed entries into `batch` (grown as
// needed), under the table mutex. The number of records handed to the
// toolkit. Exposed for tests and the benchmark.
size_t PublishCycle(std::vector<loTagValue>& batch);
}  // namespace detail

}  // namespace tagdepot
