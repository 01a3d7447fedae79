/*
 * Runs Event and Semaphore across threads. Manual-reset events release every waiter and stay set,
 * while auto-reset events hand each signal to one waiter. Semaphores refuse releases past their
 * maximum and releases of zero. close() frees blocked waiters and makes later waits and signals
 * fail until reopen(). Waiter threads hold the event and counter by reference, so each test joins
 * them before those locals end.
 */
#include "platform/sync/event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/sync/semaphore.h"

namespace {

using namespace std::chrono_literals;
using platform::sync::Event;
using platform::sync::Semaphore;

// Starts `n` threads that each wait once on the event, counting who woke.
std::vector<std::thread> StartWaiters(Event& event, int n, std::atomic<int>& woke) {
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&] {
      // A waiter that times out after 2s is not counted, so a lost signal shows as a low woke
      // total instead of a hang.
      if (event.waitFor(2s)) ++woke;
    });
  }
  return threads;
}

TEST(EventTest, ManualResetReleasesEveryWaiterAndStaysSet) {
  Event event(Event::Reset::Manual);
  EXPECT_FALSE(event.waitFor(10ms));
  std::atomic<int> woke{0};
  auto waiters = StartWaiters(event, 3, woke);
  event.set();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woke, 3);
  EXPECT_TRUE(event.isSet());
  event.reset();
  EXPECT_FALSE(event.waitFor(10ms));
}

TEST(EventTest, AutoResetWakesOneWaiterPerSignal) {
  Event event(Event::Reset::Auto);
  std::atomic<int> woke{0};
  auto waiters = StartWaiters(event, 2, woke);
  event.set();
  while (woke < 1) std::this_thread::yield();
  // Once one waiter has woken, this pause gives a second, wrongly woken waiter time to raise the
  // count before it is checked.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(woke, 1);  // the signal was consumed by exactly one waiter
  EXPECT_FALSE(event.isSet());
  event.set();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woke, 2);

  // The second argument starts the event signalled: the first zero-timeout wait consumes it, so
  // the next finds it clear.
  Event initially(Event::Reset::Auto, true);
  EXPECT_TRUE(initially.waitFor(0ms));
  EXPECT_FALSE(initially.waitFor(0ms));
}

TEST(SemaphoreTest, CountsAreBoundedByTheMaximum) {
  // Count 1 and maximum 2. Releasing 1 gives 2 and reports the old count 1. A further release
  // would make 3 and is refused, so exactly two zero-timeout waits succeed.
  Semaphore semaphore(1, 2);
  int32_t previous = -1;
  EXPECT_TRUE(semaphore.release(1, &previous));
  EXPECT_EQ(previous, 1);
  EXPECT_FALSE(semaphore.release(1));  // would pass the maximum
  EXPECT_FALSE(semaphore.release(0));
  EXPECT_EQ(semaphore.count(), 2);
  EXPECT_TRUE(semaphore.waitFor(0ms));
  EXPECT_TRUE(semaphore.waitFor(0ms));
  EXPECT_FALSE(semaphore.waitFor(20ms));

  // The releaser sleeps first so that the main thread is already blocked in waitFor(2s) when the
  // count rises from 0 to 1.
  std::thread releaser([&] {
    std::this_thread::sleep_for(20ms);
    semaphore.release();
  });
  EXPECT_TRUE(semaphore.waitFor(2s));
  releaser.join();
}

// Closing releases a waiter blocked for an hour; until reopened, waits fail
// at once and set/release are refused.
TEST(CloseTest, ClosingReleasesWaitersUntilReopened) {
  Event event(Event::Reset::Manual);
  Semaphore semaphore(0, 1);
  std::atomic<int> eventResult{-1};
  std::atomic<int> semaphoreResult{-1};
  std::thread eventWaiter([&] { eventResult = event.waitFor(std::chrono::hours(1)) ? 1 : 0; });
  std::thread semaphoreWaiter([&] { semaphoreResult = semaphore.waitFor(std::chrono::hours(1)) ? 1 : 0; });
  // The pause lets both waiters block before close(), so a result of 0 shows that close() made
  // their hour-long waits return false.
  std::this_thread::sleep_for(50ms);
  event.close();
  semaphore.close();
  eventWaiter.join();
  semaphoreWaiter.join();
  EXPECT_EQ(eventResult.load(), 0);
  EXPECT_EQ(semaphoreResult.load(), 0);

  event.set();
  EXPECT_FALSE(event.isSet());
  EXPECT_FALSE(event.waitFor(1ms));
  EXPECT_FALSE(semaphore.release());
  EXPECT_FALSE(semaphore.waitFor(1ms));
  event.wait();      // returns at once while closed
  semaphore.wait();  // likewise, taking nothing
  EXPECT_EQ(semaphore.count(), 0);

  event.reopen();
  semaphore.reopen(1);
  EXPECT_FALSE(event.isSet());
  event.set();
  EXPECT_TRUE(event.waitFor(0ms));
  EXPECT_TRUE(semaphore.waitFor(0ms));
  EXPECT_FALSE(semaphore.waitFor(0ms));
}

}  // namespace
