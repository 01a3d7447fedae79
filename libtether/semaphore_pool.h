// CXSemaphoreEx and CXSemaphorePool: one semaphore (initial 0, maximum 1) per
// package awaiting an answer, keyed by sessionId, at most `capacity` at once.
// Thread-safe; no pool lock is held while a thread waits.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "platform/sync/semaphore.h"

namespace tether {

class CXSemaphoreEx {
 public:
  CXSemaphoreEx() : m_semaphore(0, 1) {}
  virtual ~CXSemaphoreEx() = default;
  bool release() { return m_semaphore.release(); }
  bool wait(std::chrono::milliseconds timeout) { return m_semaphore.waitFor(timeout); }

 private:
  platform::sync::Semaphore m_semaphore;
};

class CXSemaphorePool {
 public:
  explicit CXSemaphorePool(size_t capacity = 64) : m_capacity(capacity) {}

  // Reserves a semaphore for `sessionId`: 0; -2 pool full (prints count and
  // capacity); -5 already present.
  int apply(uint32_t sessionId, std::shared_ptr<CXSemaphoreEx>* semaphore = nullptr);
  // Waits for the id's semaphore (reserving one first if absent), then removes
  // the entry whatever the outcome. 0 when released in time, negative otherwise.
  int wait(uint32_t sessionId, std::chrono::milliseconds timeout);
  // 0; -2 no entry (nobody waits); -3 already released.
  int release(uint32_t sessionId);
  // Drops the entry of `sessionId` if present.
  void remove(uint32_t sessionId);
  // Releases every waiter: the link they wait on is gone.
  void releaseAll();
  size_t size() const;
  size_t capacity() const { return m_capacity; }

 private:
  const size_t m_capacity;
  mutable std::mutex m_mutex;
  std::map<uint32_t, std::shared_ptr<CXSemaphoreEx>> m_semaphores;
};

}  // namespace tether
