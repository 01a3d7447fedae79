// A reader-writer lock that lets a waiting writer in before new readers.
// std::shared_mutex on glibc prefers readers, so a steady stream of client
// reads and browses could keep the cache update waiting indefinitely.
// Not recursive: a thread holding it shared must not take it again while a
// writer may be waiting.
#pragma once

#include <pthread.h>

#include <shared_mutex>  // std::shared_lock, for its users

namespace platform::lightopc::detail {

class WriterFirstMutex {
 public:
  WriterFirstMutex() {
    pthread_rwlockattr_t attributes;
    pthread_rwlockattr_init(&attributes);
    pthread_rwlockattr_setkind_np(&attributes, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&m_lock, &attributes);
    pthread_rwlockattr_destroy(&attributes);
  }
  ~WriterFirstMutex() { pthread_rwlock_destroy(&m_lock); }
  WriterFirstMutex(const WriterFirstMutex&) = delete;
  WriterFirstMutex& operator=(const WriterFirstMutex&) = delete;

  void lock() { pthread_rwlock_wrlock(&m_lock); }
  bool try_lock() { return pthread_rwlock_trywrlock(&m_lock) == 0; }
  void unlock() { pthread_rwlock_unlock(&m_lock); }
  void lock_shared() { pthread_rwlock_rdlock(&m_lock); }
  bool try_lock_shared() { return pthread_rwlock_tryrdlock(&m_lock) == 0; }
  void unlock_shared() { pthread_rwlock_unlock(&m_lock); }

 private:
  pthread_rwlock_t m_lock;
};

}  // namespace platform::lightopc::detail
