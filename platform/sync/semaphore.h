// platform/sync Semaphore: a counter with an initial and a maximum count.
// release() adds to the count (refused beyond the maximum); waits take one.
// Thread-safe; waits block for at most the given time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace platform::sync {

class Semaphore {
 public:
  Semaphore(int32_t initialCount, int32_t maximumCount);
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Adds `count`; false (and no change) when the result would pass the maximum
  // or count is not positive. `previous`, when given, receives the count before.
  bool release(int32_t count = 1, int32_t* previous = nullptr);
  void wait();
  // True when a unit was taken within `timeout`.
  bool waitFor(std::chrono::milliseconds timeout);
  int32_t count() const;
  // Releases every waiter: waits fail (wait() returns) and release() is
  // refused until reopen(), which starts again at `count` (within 0..maximum).
  void close();
  void reopen(int32_t count);

 private:
  const int32_t m_maximum;
  mutable std::mutex m_mutex;
  std::condition_variable m_available;
  int32_t m_count;
  bool m_closed = false;
};

}  // namespace platform::sync
