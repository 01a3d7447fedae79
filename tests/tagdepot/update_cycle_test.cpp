// The update cycle, linked directly: it hands the toolkit only the tags that
// changed since the last cycle.
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "shared/write_data.h"
#include "tagdepot/server.h"
#include "tagdepot/server_state.h"
#include "tagdepot/update_thread.h"
#include "tests/support/tagdepot_host.h"

namespace tagdepot_test {
namespace {

using tagdepot::State;

class UpdateCycle : public ::testing::Test {
 protected:
  void SetUp() override {
    BoxInfo& box = AddBox(m_catalogue, 100, L"B1", 1);
    MPGroupInfo& group = AddGroup(box, 1, L"G1");
    for (int32_t id : {1, 2, 3}) AddPoint(group, MakePoint(id, L"P", 204));
    std::lock_guard<std::mutex> lock(State().tableMutex);
    ASSERT_TRUE(tagdepot::CreateOPCFlagLocked(&m_catalogue));
    ASSERT_TRUE(tagdepot::InitServerDataLocked());
  }
  void TearDown() override {
    tagdepot::loDelete();
    std::lock_guard<std::mutex> lock(State().tableMutex);
    for (int32_t key : {1, 2, 3, 100}) State().table.erase(key);
  }
  void WriteData(const MPInfoMap& points, int32_t kind) {
    std::lock_guard<std::mutex> lock(State().tableMutex);
    tagdepot::ApplyWriteDataLocked(points, kind, &m_catalogue);
  }

  BoxInfoList m_catalogue;
  std::vector<loTagValue> m_batch;
};

TEST_F(UpdateCycle, PublishesWhatChangedAndNothingWhenNothingDid) {
  EXPECT_EQ(tagdepot::detail::PublishCycle(m_batch), 4u) << "a new service gets every tag once";
  EXPECT_EQ(tagdepot::detail::PublishCycle(m_batch), 0u) << "a cycle without changes touches no tag";

  // The same point pushed twice between two cycles is published once; an
  // unknown key changes nothing.
  MPInfoMap points;
  points[2] = MakePoint(2, L"P", 204);
  points[2].state = 1;
  points[9] = MakePoint(9, L"P", 204);
  WriteData(points, kWriteDataValues);
  WriteData(points, kWriteDataValues);
  EXPECT_EQ(tagdepot::detail::PublishCycle(m_batch), 1u);
  EXPECT_EQ(m_batch[0].tagId, State().table.find(2)->tagId);
  EXPECT_EQ(m_batch[0].quality, 0xC0);
  EXPECT_EQ(tagdepot::detail::PublishCycle(m_batch), 0u);

  // A changed point deleted before the cycle is not published.
  WriteData(points, kWriteDataValues);
  MPInfoMap deleted;
  deleted[2] = MakePoint(2, L"", 0);
  WriteData(deleted, kWriteDataDelete);
  EXPECT_EQ(tagdepot::detail::PublishCycle(m_batch), 0u);
}

}  // namespace
}  // namespace tagdepot_test
