// The update thread `simulate`: every cycle (a 10 ms pause, then one pass)
// it publishes every tag's value record to the toolkit's cache with the
// cycle's time stamp, and it answers CloseServer's request by dropping the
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
// One publishing pass over the whole table into `batch` (grown as needed),
// under the table mutex. Exposed for the benchmark.
void PublishCycle(std::vector<loTagValue>& batch);
}  // namespace detail

}  // namespace tagdepot
