#include "platform/sync/event.h"

namespace platform {

Event::Event(Reset reset, bool initiallySignalled) : m_reset(reset), m_signalled(initiallySignalled) {}

void Event::set() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_signalled = true;
  }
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
  m_changed.wait(lock, [this] { return m_signalled; });
  if (m_reset == Reset::Auto) m_signalled = false;
}

bool Event::waitFor(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(m_mutex);
  if (!m_changed.wait_for(lock, timeout, [this] { return m_signalled; })) return false;
  if (m_reset == Reset::Auto) m_signalled = false;
  return true;
}

}  // namespace platform
