/*
 * Implements Event with one mutex guarding the signalled and closed flags and one condition
 * variable woken on each change. Waiters recheck both flags under the mutex, so close() releases
 * them just as a signal does.
 */
#include "platform/sync/event.h"

namespace platform::sync {

Event::Event(Reset reset, bool initiallySignalled) : m_reset(reset), m_signalled(initiallySignalled) {}

void Event::set() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_closed) return;
    m_signalled = true;
  }
  // Manual reset wakes all waiters, since each may pass; auto reset wakes one, since the first to
  // wake clears the flag.
  if (m_reset == Reset::Manual) {
    m_changed.notify_all();
  } else {
    m_changed.notify_one();
  }
}

void Event::reset() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_signalled = false;
}

bool Event::isSet() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_signalled;
}

void Event::wait() {
  std::unique_lock<std::mutex> lock(m_mutex);
  m_changed.wait(lock, [this] { return m_signalled || m_closed; });
  if (m_reset == Reset::Auto) m_signalled = false;
}

bool Event::waitFor(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(m_mutex);
  if (!m_changed.wait_for(lock, timeout, [this] { return m_signalled || m_closed; })) return false;
  // A wake caused by close() satisfies the predicate yet is reported as failure.
  if (m_closed) return false;
  if (m_reset == Reset::Auto) m_signalled = false;
  return true;
}

void Event::close() {
  // Notified under the lock: a released waiter may go on to destroy the
  // event's owner.
  std::lock_guard<std::mutex> lock(m_mutex);
  m_closed = true;
  m_signalled = false;
  m_changed.notify_all();
}

void Event::reopen() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_closed = false;
  m_signalled = false;
}

}  // namespace platform::sync
