#include "tests/channels/write_data_recorder.h"

#include <condition_variable>
#include <mutex>

namespace channels_test {

namespace {
std::mutex g_mutex;
std::condition_variable g_changed;
std::vector<WriteDataCall> g_calls;
}  // namespace

int32_t RecordWriteData(MPInfoMap* points, int32_t kind, BoxInfoList* catalogue) {
  // Notified under the lock: the caller is a detached channel thread.
  std::lock_guard<std::mutex> guard(g_mutex);
  g_calls.push_back({kind, catalogue, points ? *points : MPInfoMap{}});
  g_changed.notify_all();
  return 0;
}

std::vector<WriteDataCall> RecordedCalls() {
  std::lock_guard<std::mutex> guard(g_mutex);
  return g_calls;
}

void ClearRecordedCalls() {
  std::lock_guard<std::mutex> guard(g_mutex);
  g_calls.clear();
}

bool WaitForCalls(const std::function<bool(const std::vector<WriteDataCall>&)>& done,
                  std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> guard(g_mutex);
  return g_changed.wait_for(guard, timeout, [&] { return done(g_calls); });
}

}  // namespace channels_test
