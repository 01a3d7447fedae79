#include "tagdepot/update_thread.h"

#include <chrono>
#include <cstring>
#include <system_error>
#include <vector>

#include "cbl/process_log.h"
#include "tagdepot/class_factory.h"
#include "tagdepot/server_state.h"

namespace tagdepot {
namespace detail {

constexpr auto kCyclePause = std::chrono::milliseconds(10);

// One pass: stamp and copy every record, publish the batch. The batch grows
// with the table; the VARIANTs are copied bit for bit (the toolkit copies
// what it keeps before the table mutex is released).
void PublishCycle(std::vector<loTagValue>& batch) {
  ServerState& state = State();
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  std::lock_guard<std::mutex> lock(state.tableMutex);
  const std::vector<TagEntry*>& entries = state.table.ordered();
  if (batch.size() < entries.size()) batch.resize(entries.size());
  const size_t n = entries.size();
  for (size_t i = 0; i < n; ++i) {
    // Stamped in the batch: writing every entry would dirty a cache line per tag.
    std::memcpy(static_cast<void*>(&batch[i]), &entries[i]->cacheValue, sizeof(loTagValue));
    batch[i].timestamp = now;
  }
  if (state.service != nullptr && n > 0) loCacheUpdate(state.service, static_cast<unsigned>(n), batch.data(), nullptr);
}

void AnswerCloseRequest() {
  ServerState& state = State();
  DropHostReference();
  std::lock_guard<std::mutex> lock(state.closeLock);
  state.closeAnswered = true;
  state.closeChanged.notify_all();
}

void simulate() {
  ServerState& state = State();
  try {
    cbl::WriteLog(0, "simulate start");
    std::vector<loTagValue> batch;
    {
      std::lock_guard<std::mutex> lock(state.tableMutex);
      batch.resize(state.table.size());
    }
    while (state.serverRunning == 1 && !state.stopThread) {
      std::this_thread::sleep_for(kCyclePause);
      PublishCycle(batch);
      if (state.closeRequested.exchange(0) != 0) AnswerCloseRequest();
    }
    cbl::WriteLog(0, "simulate end");
  } catch (...) {
  }
  std::lock_guard<std::mutex> lock(state.closeLock);
  state.threadRunning = false;
  state.closeChanged.notify_all();
}

}  // namespace detail

bool StartUpdateThread() {
  ServerState& state = State();
  if (state.threadRunning) return true;
  if (state.updateThread.joinable()) state.updateThread.join();  // an earlier run that ended
  state.stopThread = false;
  state.threadRunning = true;
  try {
    state.updateThread = std::thread(&detail::simulate);
  } catch (const std::system_error&) {
    state.threadRunning = false;
    return false;
  }
  return true;
}

void RequestCloseAndWait() {
  ServerState& state = State();
  std::unique_lock<std::mutex> lock(state.closeLock);
  state.closeAnswered = false;
  state.closeRequested = 1;
  state.closeChanged.wait(lock, [&] { return state.closeAnswered || !state.threadRunning; });
  state.closeAnswered = false;  // reset the manual-reset event
  state.closeRequested = 0;
}

void StopUpdateThread() {
  ServerState& state = State();
  state.stopThread = true;
  if (state.updateThread.joinable()) state.updateThread.join();
  state.stopThread = false;
}

}  // namespace tagdepot
