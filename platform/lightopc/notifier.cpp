/*
 * Runs one thread per service, started by the first Add or NamespaceChanged, that sends changed
 * cache values to subscriptions and passes namespace changes to Service::FlushNamespace. Signal
 * bumps a counter, which marks every subscription as possibly changed. Run picks the subscriptions
 * whose period has passed, marks them delivering, drops m_mutex and calls Deliver for each.
 * Deliver copies the changed cache slots under the service's shared lock and then calls the
 * client's callback. Remove and Stop wait on m_delivered or join the thread. A thread that ends
 * its own notifier detaches and leaves without touching any member.
 */
#include "platform/lightopc/notifier.h"

#include <algorithm>

#include "cbl/clock.h"
#include "platform/lightopc/client.h"

namespace platform::lightopc::detail {
namespace {

// Set on a notifier's thread when that thread itself ended the notifier (it
// dropped the last reference to a client, and with it to the service, while
// telling it something): the thread must then leave without touching it.
thread_local bool t_notifierEndedHere = false;

}  // namespace

Notifier::Notifier(Service& service) : m_service(service) {}

Notifier::~Notifier() {
  Stop();
}

void Notifier::Add(const std::shared_ptr<Subscription>& subscription) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_stop || subscription->removed) return;
  // One behind m_signal means the scan in Run treats it as changed even if no Signal follows, e.g.
  // m_signal 5 gives seenSignal 4; lastSentMs is still empty, so it is due at once.
  subscription->seenSignal = m_signal - 1;  // pending: the first delivery sends every item
  m_subscriptions.push_back(subscription);
  // The thread starts with the first subscription: most services never get one.
  if (!m_thread.joinable()) m_thread = std::thread([this] { Run(); });
  m_wake.notify_all();
}

void Notifier::Remove(const std::shared_ptr<Subscription>& subscription) {
  std::unique_lock<std::mutex> lock(m_mutex);
  subscription->removed = true;
  std::erase(m_subscriptions, subscription);
  // On the notifier thread (inside a callback) the delivering flag belongs to this very batch, so
  // waiting for it would never end.
  if (std::this_thread::get_id() == m_thread.get_id()) return;
  // removed is already set, so Run skips this subscription if its turn in the current batch has
  // not come yet; this only waits out a Deliver already running.
  m_delivered.wait(lock, [&] { return !subscription->delivering; });
}

void Notifier::NamespaceChanged() {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_stop) return;
  m_namespacePending = true;
  if (!m_thread.joinable()) m_thread = std::thread([this] { Run(); });
  m_wake.notify_all();
}

void Notifier::Signal() {
  std::lock_guard<std::mutex> lock(m_mutex);
  ++m_signal;
  m_wake.notify_all();
}

void Notifier::Stop() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stop = true;
    m_wake.notify_all();
  }
  if (!m_thread.joinable()) return;
  // A thread cannot join itself. It detaches instead, and the flag tells Run to return without
  // touching the object being destroyed.
  if (std::this_thread::get_id() != m_thread.get_id()) {
    m_thread.join();
  } else {
    m_thread.detach();
    t_notifierEndedHere = true;
  }
}

void Notifier::Run() {
  std::unique_lock<std::mutex> lock(m_mutex);
  while (!m_stop) {
    if (m_namespacePending) {
      m_namespacePending = false;
      lock.unlock();
      m_service.FlushNamespace();
      // FlushNamespace can drop the last reference to this notifier, and then Stop has run on this
      // thread and m_mutex is gone.
      if (t_notifierEndedHere) return;
      lock.lock();
      continue;
    }
    // Periods run on the process clock, so tests can scale them.
    const std::shared_ptr<cbl::Clock> clock = cbl::GetClock();
    const int64_t now = clock->NowMs();
    std::optional<int64_t> nextWake;
    std::vector<std::shared_ptr<Subscription>> due;
    for (const std::shared_ptr<Subscription>& subscription : m_subscriptions) {
      // No Signal since this subscription was last taken, so nothing it watches has changed.
      if (subscription->seenSignal == m_signal) continue;
      // Example: lastSentMs 1000 and period 250 give due 1250. At now 1100 it only sets nextWake,
      // and the wait below lasts the clock's real equivalent of 150 ms.
      const int64_t dueAt = subscription->lastSentMs ? *subscription->lastSentMs + subscription->period.count() : now;
      if (dueAt <= now) {
        // seenSignal advances only when a delivery is taken; a subscription still inside its
        // period keeps the old value and is picked up at nextWake.
        subscription->seenSignal = m_signal;
        subscription->delivering = true;
        due.push_back(subscription);
      } else {
        nextWake = nextWake ? std::min(*nextWake, dueAt) : dueAt;
      }
    }
    if (due.empty()) {
      if (m_stop || m_namespacePending) continue;
      if (!nextWake) {
        // Nothing scheduled: sleep until Signal, Add, NamespaceChanged or Stop notifies, then
        // rescan.
        m_wake.wait(lock);
      } else {
        m_wake.wait_for(lock, clock->ToReal(*nextWake - now));
      }
      continue;
    }
    // Callbacks run without m_mutex, so they can call Signal, Add or Remove without deadlocking.
    lock.unlock();
    for (const std::shared_ptr<Subscription>& subscription : due) {
      if (!subscription->removed) Deliver(*subscription);
      if (t_notifierEndedHere) return;
    }
    lock.lock();
    // Cleared under the lock, then waiters in Remove are woken.
    for (const std::shared_ptr<Subscription>& subscription : due) subscription->delivering = false;
    m_delivered.notify_all();
  }
}

void Notifier::Deliver(Subscription& subscription) {
  std::vector<loTagPair> pairs;
  std::vector<VARTYPE> requested;
  std::vector<OPCHANDLE> clientHandles;
  std::vector<OpcItemState> states;
  {
    std::shared_lock<WriterFirstMutex> lock(m_service.mutex);
    for (SubscriptionItem& item : subscription.items) {
      // tagId is a 1-based index into the cache; 0 or past its end is skipped.
      if (item.tagId == 0 || item.tagId > m_service.cache.size()) continue;
      const CacheSlot& slot = m_service.cache[item.tagId - 1];
      // sentSeq starts at 0, so the first pass sends every slot with a nonzero changeSeq; later
      // passes send only slots changed since.
      if (slot.changeSeq <= item.sentSeq) continue;
      item.sentSeq = slot.changeSeq;
      OpcItemState& state = states.emplace_back();
      VariantCopy(state.value.get(), &slot.value);
      state.quality = slot.quality;
      state.timestamp = m_service.TimeOf(slot);
      state.error = slot.error;
      pairs.push_back(loTagPair{item.tagId, item.tagHandle});
      requested.push_back(item.requestedType);
      clientHandles.push_back(item.clientHandle);
    }
  }
  // Nothing to send leaves lastSentMs unchanged, so the period does not restart.
  if (states.empty()) return;
  subscription.lastSentMs = cbl::GetClock()->NowMs();
  // Conversion and the callback run after the service lock is released.
  subscription.owner->ConvertStates(pairs, requested, &states);
  subscription.callback->OnDataChange(subscription.id, static_cast<unsigned>(states.size()), clientHandles.data(),
                                      states.data());
}

}  // namespace platform::lightopc::detail
