/*
 * Implements Semaphore as a count guarded by one mutex, with one condition variable. release()
 * adds units and wakes waiters, and each waiter takes one unit under the lock. Closing wakes every
 * waiter, and they return without taking a unit.
 */
#include "platform/sync/semaphore.h"

namespace platform::sync {

// Out-of-range arguments are clamped, not refused: (5, 3) starts at 3 of 3, and (-1, 0) at 0 of 1.
Semaphore::Semaphore(int32_t initialCount, int32_t maximumCount)
    : m_maximum(maximumCount < 1 ? 1 : maximumCount),
      m_count(initialCount < 0 ? 0 : (initialCount > m_maximum ? m_maximum : initialCount)) {}

bool Semaphore::release(int32_t count, int32_t* previous) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Subtracting instead of adding keeps the test from overflowing int32. With maximum 3 and
    // count 2, release(2) is refused and release(1) accepted.
    if (m_closed || count <= 0 || count > m_maximum - m_count) return false;
    if (previous != nullptr) *previous = m_count;
    m_count += count;
  }
  // All waiters are woken because release(2) can satisfy two of them; the rest recheck the count
  // and sleep again.
  m_available.notify_all();
  return true;
}

void Semaphore::wait() {
  std::unique_lock<std::mutex> lock(m_mutex);
  m_available.wait(lock, [this] { return m_count > 0 || m_closed; });
  if (!m_closed) --m_count;
}

bool Semaphore::waitFor(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(m_mutex);
  if (!m_available.wait_for(lock, timeout, [this] { return m_count > 0 || m_closed; })) return false;
  if (m_closed) return false;
  --m_count;
  return true;
}

void Semaphore::close() {
  // Notified under the lock: a released waiter may go on to destroy the
  // semaphore's owner.
  std::lock_guard<std::mutex> lock(m_mutex);
  m_closed = true;
  m_available.notify_all();
}

void Semaphore::reopen(int32_t count) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_closed = false;
  m_count = count < 0 ? 0 : (count > m_maximum ? m_maximum : count);
}

int32_t Semaphore::count() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_count;
}

}  // namespace platform::sync
