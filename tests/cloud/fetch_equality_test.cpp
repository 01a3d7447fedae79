// The catalogue fetch builds exactly the catalogue the former cJSON reader
// built (tests/cloud/reference_fetch.h), field by field, and the platform sees
// exactly the requests it sent, in the same order.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cloud/full_fetch.h"
#include "cloud/platform_api.h"
#include "cloud/text_codec.h"
#include "tests/cloud/reference_fetch.h"
#include "tests/cloud/sim_fixture.h"
#include "tests/support/generated_catalog.h"

namespace cloud_test {
namespace {

using namespace cloud;

class FetchEquality : public SimFixture {
 protected:
  LoginSession login(const std::string& alias, const std::string& password) {
    LoginSession session;
    session.serverUrl = serverUrl();
    EXPECT_EQ(UserLogin(session, FromUtf8(alias), FromUtf8(password), false), CALL_OK) << alias;
    return session;
  }

  // Path and form parameters of every request the simulator saw, in order.
  std::vector<std::string> trail() {
    std::vector<std::string> lines;
    for (const Seen& seen : requests()) {
      std::string line = seen.path;
      for (const auto& [name, value] : seen.params) line += " " + name + "=" + value;
      lines.push_back(line);
    }
    return lines;
  }

  // Fetches with the client and with the reference; both must agree on the
  // result, the requests and every field. Returns the points fetched.
  size_t expectSameAsReference(const LoginSession& session) {
    clearRequests();
    BoxInfoList fetched;
    const int result = GetAllRealDataForUser(session, fetched);
    const std::vector<std::string> fetchTrail = trail();
    clearRequests();
    BoxInfoList reference;
    EXPECT_EQ(result, ReferenceFetch(session, reference));
    EXPECT_EQ(fetchTrail, trail());
    EXPECT_EQ(CatalogueDifference(reference, fetched), "");
    size_t points = 0;
    for (const BoxInfo& box : fetched) {
      for (const MPGroupInfo& group : box.groups) points += group.points.size();
    }
    return points;
  }
};

TEST_F(FetchEquality, DemoCatalogueForEveryUser) {
  const std::string demo = std::string(TAGWELL_SOURCE_DIR) + "/tools/platform-sim/demo-catalog.json";
  ASSERT_NO_FATAL_FAILURE(startSimWithFile(demo));
  platform_sim::SimCatalog catalog;
  std::string error;
  ASSERT_TRUE(platform_sim::LoadSimCatalog(demo, catalog, error)) << error;
  ASSERT_FALSE(catalog.users.empty());
  for (const platform_sim::SimUser& user : catalog.users) {
    SCOPED_TRACE(user.alias);
    EXPECT_GT(expectSameAsReference(login(user.alias, user.password)), 0u);
  }
}

TEST_F(FetchEquality, GeneratedCatalogueOf100000Points) {
  ASSERT_NO_FATAL_FAILURE(startSim(test_support::GeneratedCatalog("big", "pw", 20, 5, 1000)));
  EXPECT_EQ(expectSameAsReference(login("big", "pw")), 100000u);
}

TEST_F(FetchEquality, FailuresPartWayStopWhereTheReferenceStops) {
  // Faults hit the kept connection in the middle of paging and between calls.
  ASSERT_NO_FATAL_FAILURE(startSim(test_support::GeneratedCatalog("u", "pw", 2, 2, 450)));
  const LoginSession session = login("u", "pw");
  const char* faults[] = {
      R"({"path":"/box-data/api/hv-data/realcfgs","kind":"drop","count":1})",
      R"({"path":"/box-data/api/hv-data/realdata","kind":"html500","count":1})",
      R"({"path":"/box-data/api/hv-data/realgroups","kind":"empty","count":1})",
      R"({"path":"/box-data/api/hv-data/realcfgs","kind":"missingKey","key":"roleType","nth":57,"count":1})",
      R"({"path":"/box-data/api/hv-data/realdata","kind":"codeString","count":1})",
  };
  for (const char* fault : faults) {
    SCOPED_TRACE(fault);
    // The same fault once for each fetch.
    addFault(fault);
    clearRequests();
    BoxInfoList fetched;
    EXPECT_EQ(GetAllRealDataForUser(session, fetched), 0);
    const std::vector<std::string> fetchTrail = trail();
    addFault(fault);
    clearRequests();
    BoxInfoList reference;
    EXPECT_EQ(ReferenceFetch(session, reference), 0);
    EXPECT_EQ(fetchTrail, trail());
    EXPECT_EQ(CatalogueDifference(reference, fetched), "");
  }
}

TEST_F(FetchEquality, DroppedKeptConnectionIsNotSentAgain) {
  ASSERT_NO_FATAL_FAILURE(startSim(test_support::GeneratedCatalog("u", "pw", 1, 1, 10)));
  const LoginSession session = login("u", "pw");
  // The configuration request goes out on the connection the group list
  // used; the platform drops it without a reply.
  addFault(R"({"path":"/box-data/api/hv-data/realcfgs","kind":"drop"})");
  clearRequests();
  BoxInfoList catalogue;
  EXPECT_EQ(GetAllRealDataForUser(session, catalogue), 0);
  const std::vector<std::string> seen = trail();
  EXPECT_EQ(std::count_if(seen.begin(), seen.end(),
                          [](const std::string& line) { return line.find("/realcfgs") != std::string::npos; }),
            1);
  ASSERT_EQ(catalogue.size(), 1u);
  ASSERT_EQ(catalogue.front().groups.size(), 1u);
  EXPECT_TRUE(catalogue.front().groups.front().points.empty());
  const std::vector<std::string> log = logMessages();
  EXPECT_NE(std::find(log.begin(), log.end(), "[ERROR] GetAllMPCfgForGroup faild!"), log.end());
}

}  // namespace
}  // namespace cloud_test
