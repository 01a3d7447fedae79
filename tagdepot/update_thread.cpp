#include "tagdepot/update_thread.h"

#include <algorithm>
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

// One cycle: the records changed since the last cycle go to the toolkit
// stamped with the cycle's time, and every other tag takes that time too
// (loCacheStamp), so all read as published now while the work follows the
// changes. The VARIANTs are copied bit for bit (the toolkit copies what it
// keeps before the table mutex is released).
size_t PublishCycle(std::vector<loTagValue>& batch) {
  ServerState& state = State();
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  std::lock_guard<std::mutex> lock(state.tableMutex);
  TagTable& table = state.table;
  std::vector<int32_t>& keys = table.dirtyKeys();
  size_t n = 0;
  for (const int32_t key : keys) {
    TagEntry* entry = table.find(key);
    if (entry == nullptr || !entry->dirty) continue;  // erased, or listed twice
    entry->dirty = false;
    if (n == batch.size()) batch.resize(std::max<size_t>(64, batch.size() * 2));
    std::memcpy(static_cast<void*>(&batch[n]), &entry->cacheValue, sizeof(loTagValue));
    batch[n].timestamp = now;
    ++n;
  }
  keys.clear();
  if (state.service == nullptr) return 0;
  if (n > 0) loCacheUpdate(state.service, static_cast<unsigned>(n), batch.data(), nullptr);
  loCacheStamp(state.service, &now);
  return n;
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
    std::vector<loTagValue> batch;  // grows with the changes of one cycle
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
