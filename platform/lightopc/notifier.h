// Inside the toolkit: one thread per service that sends subscribed clients
// the changed values, each subscription at most once per its update period,
// and tells attached clients about namespace changes.
// loCacheUpdate only marks changes and calls Signal; the scanning, copying,
// conversion and callbacks happen here.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/lightopc/opc_client.h"
#include "platform/lightopc/service.h"

namespace platform::lightopc::detail {

struct SubscriptionItem {
  loTagId tagId;
  loTagHandle tagHandle;
  OPCHANDLE clientHandle;
  VARTYPE requestedType;
  uint64_t sentSeq;  // cache sequence of the state last sent (0: none yet)
};

struct Subscription {
  DWORD id = 0;
  std::chrono::milliseconds period{0};
  Client* owner = nullptr;               // not referenced: the owner ends its subscriptions first
  IOPCDataCallback* callback = nullptr;  // one reference held
  std::vector<SubscriptionItem> items;   // touched only by the notifier thread after Add
  // Notifier bookkeeping, under the notifier's mutex.
  uint64_t seenSignal = 0;
  // Clock milliseconds (cbl/clock.h) of the last delivery; none yet: the
  // first delivery is due at once whatever the period.
  std::optional<int64_t> lastSentMs;
  bool delivering = false;
  std::atomic<bool> removed{false};  // read by the notifier thread outside the lock
};

class Notifier {
 public:
  explicit Notifier(Service& service);
  ~Notifier();

  // Starts sending for `subscription` (its first delivery carries every item).
  void Add(const std::shared_ptr<Subscription>& subscription);
  // Stops it; waits for a delivery in progress unless called from inside it.
  void Remove(const std::shared_ptr<Subscription>& subscription);
  // A subscribed tag changed. Cheap; never blocks for long.
  void Signal();
  // Tags were added, removed or renamed: the thread tells the clients
  // (Service::FlushNamespace), off the caller's thread.
  void NamespaceChanged();
  // Ends the thread (idempotent).
  void Stop();

 private:
  void Run();
  void Deliver(Subscription& subscription);

  Service& m_service;
  std::mutex m_mutex;
  std::condition_variable m_wake;
  std::condition_variable m_delivered;
  std::vector<std::shared_ptr<Subscription>> m_subscriptions;
  uint64_t m_signal = 1;
  bool m_namespacePending = false;
  bool m_stop = false;
  std::thread m_thread;
};

}  // namespace platform::lightopc::detail
