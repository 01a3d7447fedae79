/*
 * Binds RecordWriteData as the session's write-data function so the tests can see what
 * ProcessSessionLink::PushChanges passes on. Each call's kind, catalogue pointer and point count
 * go into g_calls. The fixture clears g_calls and marks the service running before each test, and
 * it unbinds the function afterwards. Other tests check that channel events set serviceStatus and
 * channelStopFlag. They also check that CloseWritePath makes threads blocked on the write lock and
 * the write-sent event return false.
 */
#include "session/process_session_link.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "session/session_state.h"

namespace {

struct Call {
  int32_t kind;
  BoxInfoList* catalogue;
  std::size_t points;
};
std::vector<Call> g_calls;

int32_t RecordWriteData(MPInfoMap* points, int32_t kind, BoxInfoList* catalogue) {
  // Only the map's size is stored because the tests compare point counts. The catalogue pointer is
  // kept as passed.
  g_calls.push_back({kind, catalogue, points->size()});
  return 0;
}

class ProcessSessionLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_calls.clear();
    session::serviceRunning.store(1);
    session::BindWriteData(RecordWriteData);
  }
  void TearDown() override {
    session::BindWriteData(nullptr);
    session::serviceRunning.store(1);
  }

  session::ProcessSessionLink m_link;
  MPInfoMap m_points{{7, MPInfo{}}};
};

TEST_F(ProcessSessionLinkTest, ConfigurationChangesCarryTheProcessCatalogue) {
  // The third argument chooses the catalogue: false passes nullptr and true passes the session's
  // own Catalogue(), as the checks below expect.
  m_link.PushChanges(m_points, kWriteDataValues, false);
  m_link.PushChanges(m_points, kWriteDataDelete, true);
  ASSERT_EQ(g_calls.size(), 2u);
  EXPECT_EQ(g_calls[0].kind, kWriteDataValues);
  EXPECT_EQ(g_calls[0].catalogue, nullptr);
  EXPECT_EQ(g_calls[1].kind, kWriteDataDelete);
  EXPECT_EQ(g_calls[1].catalogue, &session::Catalogue());
  EXPECT_EQ(g_calls[1].points, 1u);
}

TEST_F(ProcessSessionLinkTest, NothingIsPushedWhileTheServiceIsStopped) {
  session::serviceRunning.store(0);
  // This is the first of two blocked pushes, here with the service stopped. The second has no
  // function bound. g_calls must stay empty after both.
  m_link.PushChanges(m_points, kWriteDataBoxStates, false);
  session::serviceRunning.store(1);
  session::BindWriteData(nullptr);
  m_link.PushChanges(m_points, kWriteDataBoxStates, false);
  EXPECT_TRUE(g_calls.empty());
}

TEST_F(ProcessSessionLinkTest, ChannelEventsSetTheStatusAndTheStopFlag) {
  m_link.ChannelDropped();
  EXPECT_EQ(session::serviceStatus.load(), session::SERVICE_WEBSOCKET_DISCONN_ERROR);
  m_link.ChannelReconnected();
  EXPECT_EQ(session::serviceStatus.load(), session::SERVICE_WEBSOCKET_CONN_SUCCESS);
  session::channelStopFlag.store(0);
  EXPECT_FALSE(m_link.StopWanted());
  m_link.WantStop();
  EXPECT_EQ(session::channelStopFlag.load(), 1);
  EXPECT_TRUE(m_link.StopWanted());
  session::channelStopFlag.store(0);
}

TEST(WritePath, ClosingReleasesWaiters) {
  session::OpenWritePath();
  // The main thread takes the write lock first, so lockWaiter blocks until CloseWritePath makes
  // its wait return false.
  ASSERT_TRUE(session::TheWriteLock().waitFor(std::chrono::seconds(1)));
  std::atomic<int> lockResult{-1};
  std::atomic<int> eventResult{-1};
  std::thread lockWaiter([&] { lockResult = session::TheWriteLock().waitFor(std::chrono::hours(1)) ? 1 : 0; });
  std::thread eventWaiter([&] { eventResult = session::TheWriteSentEvent().waitFor(std::chrono::hours(1)) ? 1 : 0; });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  session::CloseWritePath();
  lockWaiter.join();
  eventWaiter.join();
  EXPECT_EQ(lockResult.load(), 0);
  EXPECT_EQ(eventResult.load(), 0);
  // After the close the lock stays refused, even to a short wait.
  EXPECT_FALSE(session::TheWriteLock().waitFor(std::chrono::milliseconds(1)));
}

}  // namespace
