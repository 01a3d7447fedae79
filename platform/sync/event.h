// platform/sync Event: a signalled/non-signalled flag threads wait on, with
// manual reset (stays signalled until reset; releases every waiter) or auto
// reset (one waiter consumes the signal). All operations are thread-safe;
// waits block the calling thread for at most the given time. A closed event
// releases its waiters and refuses new waits.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace platform::sync {

class Event {
 public:
  enum class Reset { Manual, Auto };

  explicit Event(Reset reset, bool initiallySignalled = false);
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void set();
  void reset();
  bool isSet() const;
  // Blocks until signalled. An auto-reset event is reset by the wait it wakes.
  void wait();
  // True when signalled within `timeout`, false on time-out.
  bool waitFor(std::chrono::milliseconds timeout);
  // Releases every waiter: waits fail (wait() returns) and set() is ignored
  // until reopen(), which leaves the event non-signalled.
  void close();
  void reopen();

 private:
  const Reset m_reset;
  mutable std::mutex m_mutex;
  std::condition_variable m_changed;
  bool m_signalled;
  bool m_closed = false;
};

}  // namespace platform::sync
