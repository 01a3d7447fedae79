/*
 * Keeps one shared semaphore per session id, up to a fixed capacity, so one thread can block until
 * another signals its session. wait finds or reserves the entry under the pool mutex, blocks with
 * no lock held, and removes the entry afterwards. release signals one entry and releaseAll signals
 * all of them. The shared_ptr copy keeps a semaphore alive while its waiter blocks, even if remove
 * drops the map entry meanwhile.
 */
#include "libtether/semaphore_pool.h"

#include "libtether/log.h"

namespace tether {

int CXSemaphorePool::apply(uint32_t sessionId, std::shared_ptr<CXSemaphoreEx>* semaphore) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_semaphores.size() >= m_capacity) {
    detail::Diagnostic("%zu > %zu\n", m_semaphores.size(), m_capacity);
    return -2;
  }
  // emplace never replaces an existing entry, so a duplicate id keeps the first semaphore and
  // yields -5.
  auto [entry, inserted] = m_semaphores.emplace(sessionId, std::make_shared<CXSemaphoreEx>());
  if (!inserted) return -5;
  if (semaphore != nullptr) *semaphore = entry->second;
  return 0;
}

int CXSemaphorePool::wait(uint32_t sessionId, std::chrono::milliseconds timeout) {
  std::shared_ptr<CXSemaphoreEx> semaphore;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto found = m_semaphores.find(sessionId);
    if (found != m_semaphores.end()) semaphore = found->second;
  }
  if (!semaphore) {
    // Another thread may reserve the same id between the lookup above and this call; apply then
    // returns -5 and wait reports -1.
    const int applied = apply(sessionId, &semaphore);
    if (applied != 0) {
      detail::Diagnostic("CSemaphorePool apply error %d\n", applied);
      return -1;
    }
  }
  const bool released = semaphore->wait(timeout);
  remove(sessionId);
  return released ? 0 : -2;
}

int CXSemaphorePool::release(uint32_t sessionId) {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto found = m_semaphores.find(sessionId);
  if (found == m_semaphores.end()) return -2;
  return found->second->release() ? 0 : -3;
}

void CXSemaphorePool::remove(uint32_t sessionId) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_semaphores.erase(sessionId);
}

void CXSemaphorePool::releaseAll() {
  std::lock_guard<std::mutex> lock(m_mutex);
  for (auto& entry : m_semaphores) entry.second->release();
}

size_t CXSemaphorePool::size() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_semaphores.size();
}

}  // namespace tether
