// The platform calls and the full fetch against platform-sim on loopback.
#include "cloud/platform_api.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <string>

#include "cloud/full_fetch.h"
#include "cloud/http_post.h"
#include "cloud/signed_request.h"
#include "cloud/text_codec.h"
#include "cloud/value_text.h"
#include "tests/cloud/sim_fixture.h"

namespace cloud_test {
namespace {

using namespace cloud;

// Request paths as the simulator records them in Seen::path, in this order: point configurations,
// point values, the box list and a box's groups.
const std::string kConfigs = "/box-data/api/hv-data/realcfgs";
const std::string kValues = "/box-data/api/hv-data/realdata";
const std::string kBoxes = "/box-data/api/hv-data/boxs";
const std::string kGroups = "/box-data/api/hv-data/realgroups";

// Fixture over SimFixture, which runs the simulator, records each request it receives (path,
// parameters, signature check and reply code) and collects the client's log lines.
class PlatformApi : public SimFixture {
 protected:
  // Logs in as `alias` (password "pw"); the test fails unless that works.
  LoginSession login(const std::string& alias) {
    LoginSession session;
    session.serverUrl = serverUrl();
    // Uses EXPECT rather than ASSERT, so a failed login still returns a session; the test's later
    // calls with its empty sid then fail where they are checked.
    EXPECT_EQ(UserLogin(session, FromUtf8(alias), L"pw", false), CALL_OK);
    return session;
  }

  // pageIndex values of the requests to `path` for one group, in order.
  std::vector<int> pagesOf(const std::string& path, int groupId) {
    // Filters the recorded requests by path and groupId, and checks that each one asked for a page
    // size of 200. For example, a group of 450 points should give pages 1, 2 and 3.
    std::vector<int> pages;
    for (const Seen& seen : requests()) {
      if (seen.path == path && seen.param("groupId") == std::to_string(groupId)) {
        // std::stoi throws if pageIndex is not numeric, which turns up as a test error instead of
        // a silently skipped request.
        pages.push_back(std::stoi(seen.param("pageIndex")));
        EXPECT_EQ(seen.param("pageSize"), "200");
      }
    }
    return pages;
  }
};

// Compares a full fetch with the simulator's own parse of the same file. Boxes and groups are
// compared in order, and each point is looked up by monitorId, the key of group->points.
TEST_F(PlatformApi, DemoCatalogueFetchedInFullEqualsTheSimulators) {
  const std::string demo = std::string(TAGWELL_SOURCE_DIR) + "/tools/platform-sim/demo-catalog.json";
  ASSERT_NO_FATAL_FAILURE(startSimWithFile(demo));
  platform_sim::SimCatalog expected;
  std::string error;
  ASSERT_TRUE(platform_sim::LoadSimCatalog(demo, expected, error)) << error;

  LoginSession session;
  session.serverUrl = serverUrl();
  // GetServerList is checked only for CALL_OK. Login with the fourth argument true must then give
  // user type 1 and a 32-character sid.
  EXPECT_EQ(GetServerList(session.serverUrl), CALL_OK);
  ASSERT_EQ(UserLogin(session, L"demo", L"demo123", true), CALL_OK);
  EXPECT_EQ(session.utype, 1);
  EXPECT_EQ(session.sid.size(), 32u);

  BoxInfoList catalogue;
  ASSERT_EQ(GetAllRealDataForUser(session, catalogue), 0);

  // One iterator walks the fetched boxes across all of the simulator's lists in turn, so the lists
  // must come out flattened in their order; the check after the loops rules out extra boxes.
  auto box = catalogue.begin();
  size_t points = 0;
  std::set<int> dataIds;
  for (const platform_sim::SimBoxList& list : expected.lists) {
    for (const platform_sim::SimBox& simBox : list.boxes) {
      ASSERT_NE(box, catalogue.end());
      EXPECT_EQ(box->boxId, simBox.boxId);
      EXPECT_EQ(FixedText(box->boxName), FromUtf8(simBox.boxName));
      EXPECT_EQ(box->state, simBox.state);
      ASSERT_EQ(box->groups.size(), simBox.groups.size());
      auto group = box->groups.begin();
      for (const platform_sim::SimGroup& simGroup : simBox.groups) {
        EXPECT_EQ(group->groupId, simGroup.groupId);
        EXPECT_EQ(FixedText(group->groupName), FromUtf8(simGroup.groupName));
        ASSERT_EQ(group->points.size(), simGroup.points.size());
        for (const platform_sim::SimPoint& simPoint : simGroup.points) {
          const MPInfo& point = group->points.at(simPoint.monitorId);
          SCOPED_TRACE("point " + std::to_string(simPoint.monitorId));
          EXPECT_EQ(FixedText(point.monitorName), FromUtf8(simPoint.monitorName));
          EXPECT_EQ(point.dataId, simPoint.dataId);
          EXPECT_EQ(point.addrType, simPoint.addrType);
          EXPECT_EQ(point.roleType, simPoint.roleType);
          EXPECT_EQ(std::to_string(point.intDigits) + "," + std::to_string(point.fracDigits), simPoint.digitCount);
          EXPECT_EQ(point.state, simPoint.state);
          // The fetch leaves groupId, boxId and reserved at zero in each point it stores.
          EXPECT_EQ(point.groupId, 0);
          EXPECT_EQ(point.boxId, 0);
          EXPECT_EQ(point.reserved, 0);
          // An empty simulator value counts as "0". Text points (dataId 1000) keep this text in
          // strValue. Every other type is compared as the 8 raw bytes that ConvertValueText builds
          // from the text using the point's digit counts, and its strValue must stay empty.
          const std::wstring text = simPoint.value.empty() ? L"0" : FromUtf8(simPoint.value);
          if (point.dataId == 1000) {
            EXPECT_EQ(FixedText(point.strValue), text);
          } else {
            uint8_t raw[8] = {};
            ConvertValueText(text, point.intDigits, point.fracDigits, point.dataId, raw);
            EXPECT_EQ(std::memcmp(raw, point.rawValue, 8), 0);
            EXPECT_EQ(FixedText(point.strValue), L"");
          }
          dataIds.insert(point.dataId);
          ++points;
        }
        ++group;
      }
      ++box;
    }
  }
  EXPECT_EQ(box, catalogue.end());
  EXPECT_GE(points, 300u);
  // The demo points must span 21 distinct dataId values.
  EXPECT_EQ(dataIds.size(), 21u) << "the demo catalogue covers every data type code";

  // Every request, the login included, must pass the simulator's signature check.
  for (const Seen& seen : requests()) EXPECT_TRUE(seen.signatureOk) << seen.path;
  const std::vector<std::string> log = logMessages();
  // The log must open with the box step followed by the group step, and the value step must log
  // success exactly 7 times, with no ERROR line anywhere.
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(log[0], "[INFO] GetAllBoxForUser Start!");
  EXPECT_EQ(log[1], "[INFO] GetAllBoxForUser success!");
  EXPECT_EQ(log[2], "[INFO] GetAllMPGroupForBox start!");
  EXPECT_EQ(std::count(log.begin(), log.end(), "[INFO] GetAllMPDataForGroup success!"), 7);
  for (const std::string& line : log) EXPECT_EQ(line.find("[ERROR]"), std::string::npos) << line;
}

TEST_F(PlatformApi, PagesRunWhileAPageIsFull) {
  platform_sim::SimCatalog catalog = UsersOnly();
  // Box 7 with groups 70 to 74 holding these point counts. Paging continues while a page comes
  // back full: 450 is 200+200+50 and stops at the short third page; 400 needs an empty third page
  // to stop; 0 and 199 stop after page 1.
  catalog.lists.push_back({{MakeBox(7, 70, {450, 400, 200, 0, 199}, 1)}});
  ASSERT_NO_FATAL_FAILURE(startSim(catalog));
  const LoginSession session = login("u1");
  BoxInfoList catalogue;
  ASSERT_EQ(GetAllRealDataForUser(session, catalogue), 0);

  ASSERT_EQ(catalogue.size(), 1u);
  const std::vector<size_t> sizes = {450, 400, 200, 0, 199};
  auto group = catalogue.front().groups.begin();
  for (size_t i = 0; i < sizes.size(); ++i, ++group) EXPECT_EQ(group->points.size(), sizes[i]);
  for (const std::string& path : {kConfigs, kValues}) {
    EXPECT_EQ(pagesOf(path, 70), (std::vector<int>{1, 2, 3})) << path;  // 200, 200, 50
    EXPECT_EQ(pagesOf(path, 71), (std::vector<int>{1, 2, 3})) << path;  // 200, 200, empty
    EXPECT_EQ(pagesOf(path, 72), (std::vector<int>{1, 2})) << path;     // 200, empty
    EXPECT_EQ(pagesOf(path, 73), (std::vector<int>{1})) << path;
    EXPECT_EQ(pagesOf(path, 74), (std::vector<int>{1})) << path;  // 199: one short of a full page
  }
  // Every value arrived: a 32-bit signed point holding id * 10.
  const MPInfo& last = catalogue.front().groups.front().points.at(450);
  // The first 4 bytes of rawValue hold the int32 for the point with monitorId 450.
  int32_t value;
  std::memcpy(&value, last.rawValue, 4);
  EXPECT_EQ(value, 4500);
}

// SetMaxPages caps the pages asked for per group. 600 points fill exactly 3 pages of 200, so with
// a cap of 3 the end of the list is never seen: the call reports CALL_MALFORMED but keeps the 600
// points it read.
TEST_F(PlatformApi, PagingStopsAtThePageLimit) {
  platform_sim::SimCatalog catalog = UsersOnly();
  catalog.lists.push_back({{MakeBox(7, 70, {600}, 1)}});
  ASSERT_NO_FATAL_FAILURE(startSim(catalog));
  const LoginSession session = login("u1");

  // Three full pages and a limit of three: the empty fourth page that would
  // end the paging is never asked for, so the call fails; what was read stays.
  SetMaxPages(3);
  MPGroupInfo group;
  group.groupId = 70;
  EXPECT_EQ(GetAllMPCfgForGroup(session, 7, group), CALL_MALFORMED);
  EXPECT_EQ(GetAllMPDataForGroup(session, 7, group), CALL_MALFORMED);
  EXPECT_EQ(group.points.size(), 600u);
  EXPECT_EQ(pagesOf(kConfigs, 70), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(pagesOf(kValues, 70), (std::vector<int>{1, 2, 3}));

  // With a cap of 4 the empty fourth page is fetched, and it ends the paging normally.
  SetMaxPages(4);
  clearRequests();
  EXPECT_EQ(GetAllMPCfgForGroup(session, 7, group), CALL_OK);
  EXPECT_EQ(pagesOf(kConfigs, 70), (std::vector<int>{1, 2, 3, 4}));
}

TEST_F(PlatformApi, ValueEntriesForUnknownPointsAreSkippedButCounted) {
  platform_sim::SimCatalog catalog = UsersOnly();
  catalog.lists.push_back({{MakeBox(7, 70, {450}, 1)}});
  ASSERT_NO_FATAL_FAILURE(startSim(catalog));
  const LoginSession session = login("u1");
  // Group 70 of box 7 with 450 points, filled by the configuration step before the value step
  // runs.
  MPGroupInfo group;
  group.groupId = 70;
  ASSERT_EQ(GetAllMPCfgForGroup(session, 7, group), CALL_OK);
  group.points.erase(5);  // its value entry on page 1 now names no point
  clearRequests();
  ASSERT_EQ(GetAllMPDataForGroup(session, 7, group), CALL_OK);
  EXPECT_EQ(pagesOf(kValues, 70), (std::vector<int>{1, 2, 3}));
  // The orphaned entry is skipped: all 3 pages are still read, the call succeeds, and point 5 is
  // not created again.
  EXPECT_EQ(group.points.size(), 449u);
  EXPECT_FALSE(group.points.count(5));
}

TEST_F(PlatformApi, UserTypeTwoGetsOneDefaultBoxAndSendsNoBoxId) {
  platform_sim::SimCatalog catalog = UsersOnly();
  catalog.lists.push_back({{MakeBox(7, 70, {3, 2}, 1), MakeBox(8, 80, {4}, 100)}});
  ASSERT_NO_FATAL_FAILURE(startSim(catalog));
  // User type 2 never asks for a box list. The client builds one box (id -1, name "Default", state
  // 0) and asks for groups without a boxId; the three groups of the two simulated boxes all end up
  // under it.
  const LoginSession session = login("u2");
  ASSERT_EQ(session.utype, 2);
  clearRequests();
  BoxInfoList catalogue;
  ASSERT_EQ(GetAllRealDataForUser(session, catalogue), 0);

  ASSERT_EQ(catalogue.size(), 1u);
  const BoxInfo& box = catalogue.front();
  EXPECT_EQ(box.boxId, -1);
  EXPECT_EQ(FixedText(box.boxName), L"Default");
  EXPECT_EQ(box.state, 0);
  ASSERT_EQ(box.groups.size(), 3u);
  EXPECT_EQ(box.groups.back().points.size(), 4u);
  const std::vector<Seen> seen = requests();
  // 7 requests in all, each signed, answered with 200, and carrying no boxId.
  EXPECT_EQ(seen.size(), 1u + 3 * 2);  // groups, then configs and values per group
  for (const Seen& s : seen) {
    EXPECT_NE(s.path, kBoxes);
    EXPECT_FALSE(s.has("boxId")) << s.path;
    EXPECT_TRUE(s.signatureOk) << s.path;
    EXPECT_EQ(s.code, 200) << s.path;
  }
}

TEST_F(PlatformApi, UserTypeThreeAsStringAndUnknownUserType) {
  platform_sim::SimCatalog catalog = UsersOnly();
  catalog.lists.push_back({{MakeBox(7, 70, {3}, 1)}});
  ASSERT_NO_FATAL_FAILURE(startSim(catalog));

  // A user type sent as a string is read as its number, and the fetch then goes through the box
  // list as for type 1, giving one box and one configuration page.
  const LoginSession three = login("u3");  // utype arrives as the string "3"
  EXPECT_EQ(three.utype, 3);
  BoxInfoList catalogue;
  EXPECT_EQ(GetAllRealDataForUser(three, catalogue), 0);
  EXPECT_EQ(catalogue.size(), 1u);
  EXPECT_EQ(pagesOf(kConfigs, 70), (std::vector<int>{1}));

  // User type 4 is not handled: the full fetch returns -1, each single step returns
  // CALL_UNKNOWN_USER_TYPE, and the last log line names the box step.
  const LoginSession four = login("u4");
  ASSERT_EQ(four.utype, 4);
  clearRequests();
  BoxInfoList none;
  EXPECT_EQ(GetAllRealDataForUser(four, none), -1);
  BoxInfo box;
  MPGroupInfo group;
  EXPECT_EQ(GetAllMPGroupForBox(four, box), CALL_UNKNOWN_USER_TYPE);
  EXPECT_EQ(GetAllMPCfgForGroup(four, 7, group), CALL_UNKNOWN_USER_TYPE);
  EXPECT_EQ(GetAllMPDataForGroup(four, 7, group), CALL_UNKNOWN_USER_TYPE);
  EXPECT_TRUE(none.empty());
  EXPECT_TRUE(requests().empty()) << "nothing is sent for an unknown user type";
  const std::vector<std::string> log = logMessages();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), "[ERROR] GetAllBoxForUser faild!");
}

TEST_F(PlatformApi, ReplyEnvelopeFailures) {
  platform_sim::SimCatalog catalog = UsersOnly();
  catalog.lists.push_back({{MakeBox(7, 70, {3}, 1)}});
  ASSERT_NO_FATAL_FAILURE(startSim(catalog));
  const LoginSession session = login("u1");

  // Maps each reply fault to its result. No reply or an empty body gives CALL_NO_REPLY; an
  // unparsable body or a missing code, result or list gives CALL_MALFORMED; a code that is not the
  // number 200 gives CALL_CODE_NOT_200. Every failure leaves the list empty.
  struct Case {
    const char* what;
    std::string fault;
    int expected;
  };
  const Case cases[] = {
      {"dropped connection", R"({"path":"/box-data/api/hv-data/boxs","kind":"drop"})", CALL_NO_REPLY},
      {"empty reply", R"({"path":"/box-data/api/hv-data/boxs","kind":"empty"})", CALL_NO_REPLY},
      {"HTML error page", R"({"path":"/box-data/api/hv-data/boxs","kind":"html500"})", CALL_MALFORMED},
      {"code as a string", R"({"path":"/box-data/api/hv-data/boxs","kind":"codeString"})", CALL_CODE_NOT_200},
      {"code 500", R"({"path":"/box-data/api/hv-data/boxs","kind":"code","code":500})", CALL_CODE_NOT_200},
      {"code missing", R"({"path":"/box-data/api/hv-data/boxs","kind":"missingKey","key":"code"})", CALL_MALFORMED},
      {"result missing", R"({"path":"/box-data/api/hv-data/boxs","kind":"missingKey","key":"result"})", CALL_MALFORMED},
      {"list missing", R"({"path":"/box-data/api/hv-data/boxs","kind":"missingKey","key":"list"})", CALL_MALFORMED},
  };
  // Each fault serves exactly one request, so the cases run in sequence and do not stack.
  for (const Case& c : cases) {
    addFault(c.fault);
    BoxInfoList catalogue;
    EXPECT_EQ(GetAllBoxForUser(session, catalogue), c.expected) << c.what;
    EXPECT_TRUE(catalogue.empty()) << c.what;
  }
  BoxInfoList catalogue;
  EXPECT_EQ(GetAllBoxForUser(session, catalogue), CALL_OK) << "every fault was used up";

  // The paged calls and the group call read the same envelope.
  addFault(R"({"path":"/box-data/api/hv-data/realcfgs","kind":"html500"})");
  // Same envelope rules for the configuration pages (an HTML body, a missing cfgList) and for the
  // group list (code 401, after which box.groups stays empty).
  MPGroupInfo group;
  group.groupId = 70;
  EXPECT_EQ(GetAllMPCfgForGroup(session, 7, group), CALL_MALFORMED);
  addFault(R"({"path":"/box-data/api/hv-data/realcfgs","kind":"missingKey","key":"cfgList"})");
  EXPECT_EQ(GetAllMPCfgForGroup(session, 7, group), CALL_MALFORMED);
  addFault(R"({"path":"/box-data/api/hv-data/realgroups","kind":"code","code":401})");
  BoxInfo box;
  box.boxId = 7;
  EXPECT_EQ(GetAllMPGroupForBox(session, box), CALL_CODE_NOT_200);
  EXPECT_TRUE(box.groups.empty());
}

TEST_F(PlatformApi, LoginReplies) {
  ASSERT_NO_FATAL_FAILURE(startSim(UsersOnly()));
  LoginSession session;
  session.serverUrl = serverUrl();

  // The platform refuses with code 401 and no "result": malformed, not 3.
  EXPECT_EQ(UserLogin(session, L"u1", L"wrong", false), CALL_MALFORMED);
  EXPECT_TRUE(session.sid.empty());
  // A reply missing sid is CALL_MALFORMED; a code sent as a string is CALL_CODE_NOT_200. Neither
  // fills session.sid.
  addFault(R"({"path":"/box-data/api/hv-data/login","kind":"missingKey","key":"sid"})");
  EXPECT_EQ(UserLogin(session, L"u1", L"pw", false), CALL_MALFORMED);
  addFault(R"({"path":"/box-data/api/hv-data/login","kind":"codeString"})");
  EXPECT_EQ(UserLogin(session, L"u1", L"pw", false), CALL_CODE_NOT_200);
  EXPECT_TRUE(session.sid.empty());

  // Login with the fourth argument true must send isremeber=1, and domain must be the host:port of
  // the server URL.
  EXPECT_EQ(UserLogin(session, L"u1", L"pw", true), CALL_OK);
  const std::vector<Seen> seen = requests();
  ASSERT_FALSE(seen.empty());
  const Seen& last = seen.back();
  // Only the digest of the password is sent (md5sum of "pw").
  EXPECT_EQ(last.param("password"), "8f455db12bc0344f63fdd22900915534");
  EXPECT_EQ(last.param("isremeber"), "1");
  EXPECT_EQ(last.param("domain"), "127.0.0.1:" + std::to_string(m_sim->port()));
  for (const Seen& s : seen) EXPECT_TRUE(s.signatureOk);

  // A user name holding "&" goes out unescaped in body and signature.
  LoginSession odd;
  // The sid may be left over from the u1 login above, so a fresh session is used here.
  odd.serverUrl = serverUrl();
  EXPECT_EQ(UserLogin(odd, L"a&b", L"pw", false), CALL_OK);
  EXPECT_EQ(odd.utype, 1);
  EXPECT_TRUE(requests().back().signatureOk);
}

TEST_F(PlatformApi, IncompleteBoxEndsItsOwnListOnly) {
  platform_sim::SimCatalog catalog = UsersOnly();
  // Two box lists of two boxes each. The fault removes "state" from one box entry (nth 1); the
  // whole first list is dropped, the second list is still read, and the call returns
  // CALL_MALFORMED.
  catalog.lists.push_back({{MakeBox(1, 10, {1}, 1), MakeBox(2, 20, {1}, 10)}});
  catalog.lists.push_back({{MakeBox(3, 30, {1}, 20), MakeBox(4, 40, {1}, 30)}});
  ASSERT_NO_FATAL_FAILURE(startSim(catalog));
  const LoginSession session = login("u1");

  addFault(R"({"path":"/box-data/api/hv-data/boxs","kind":"missingKey","key":"state","nth":1})");
  BoxInfoList catalogue;
  EXPECT_EQ(GetAllBoxForUser(session, catalogue), CALL_MALFORMED);
  std::vector<int> ids;
  for (const BoxInfo& box : catalogue) ids.push_back(box.boxId);
  EXPECT_EQ(ids, (std::vector<int>{3, 4}));

  // The full fetch stops there with 1; the boxes stored stay.
  addFault(R"({"path":"/box-data/api/hv-data/boxs","kind":"missingKey","key":"state","nth":1})");
  // The full fetch returns 1, keeps the two boxes stored, and sends nothing after the box-list
  // request.
  clearRequests();
  BoxInfoList fetched;
  EXPECT_EQ(GetAllRealDataForUser(session, fetched), 1);
  EXPECT_EQ(fetched.size(), 2u);
  EXPECT_EQ(requests().size(), 1u) << "no group is fetched after the box list failed";
  EXPECT_EQ(logMessages().back(), "[ERROR] GetAllBoxForUser faild!");
}

TEST_F(PlatformApi, ConfigEntryMissingAKeyFailsItsGroupOnly) {
  platform_sim::SimCatalog catalog = UsersOnly();
  catalog.lists.push_back({{MakeBox(7, 70, {200, 5}, 1)}});
  ASSERT_NO_FATAL_FAILURE(startSim(catalog));
  const LoginSession session = login("u1");
  // roleType is removed from the 57th configuration entry of group 70. The group keeps the 56
  // points before it and gets no value request, while group 71 is fetched normally and the full
  // fetch still returns 0.
  addFault(R"({"path":"/box-data/api/hv-data/realcfgs","kind":"missingKey","key":"roleType","nth":57})");

  BoxInfoList catalogue;
  ASSERT_EQ(GetAllRealDataForUser(session, catalogue), 0);
  const MPGroupInfo& broken = catalogue.front().groups.front();
  EXPECT_EQ(broken.points.size(), 56u);
  EXPECT_EQ(pagesOf(kValues, 70), std::vector<int>{}) << "no value step for the failed group";
  EXPECT_EQ(catalogue.front().groups.back().points.size(), 5u);
  EXPECT_EQ(pagesOf(kValues, 71), std::vector<int>{1});

  const std::vector<std::string> log = logMessages();
  const std::vector<std::string> expected = {
      "[INFO] GetAllBoxForUser Start!",     "[INFO] GetAllBoxForUser success!",
      "[INFO] GetAllMPGroupForBox start!",  "[INFO] GetAllMPGroupForBox success!",
      "[ERROR] GetAllMPCfgForGroup faild!", "[INFO] GetAllMPCfgForGroup success!",
      "[INFO] GetAllMPDataForGroup start!", "[INFO] GetAllMPDataForGroup success!",
  };
  // Only lines mentioning GetAll are compared, so no other log line can change the sequence.
  std::vector<std::string> fetchLines;
  for (const std::string& line : log) {
    if (line.find("GetAll") != std::string::npos) fetchLines.push_back(line);
  }
  EXPECT_EQ(fetchLines, expected);
}

TEST_F(PlatformApi, GroupFailureSkipsThatBoxOnly) {
  platform_sim::SimCatalog catalog = UsersOnly();
  catalog.lists.push_back({{MakeBox(1, 10, {2}, 1), MakeBox(2, 20, {2}, 10)}});
  ASSERT_NO_FATAL_FAILURE(startSim(catalog));
  const LoginSession session = login("u1");
  // The group list for the first box gets no reply. That box stays without groups, the second box
  // is fetched in full, and the full fetch still returns 0 with an ERROR line for the group step.
  addFault(R"({"path":"/box-data/api/hv-data/realgroups","kind":"drop"})");
  BoxInfoList catalogue;
  ASSERT_EQ(GetAllRealDataForUser(session, catalogue), 0);
  ASSERT_EQ(catalogue.size(), 2u);
  EXPECT_TRUE(catalogue.front().groups.empty());
  ASSERT_EQ(catalogue.back().groups.size(), 1u);
  EXPECT_EQ(catalogue.back().groups.front().points.size(), 2u);
  const std::vector<std::string> log = logMessages();
  EXPECT_NE(std::find(log.begin(), log.end(), "[ERROR] GetAllMPGroupForBox faild!"), log.end());
}

TEST_F(PlatformApi, SilentPlatformRunsIntoTheTimeLimit) {
  platform_sim::SimCatalog catalog = UsersOnly();
  ASSERT_NO_FATAL_FAILURE(startSim(catalog));
  const LoginSession session = login("u1");
  // The delay is far beyond the limit, so the outcome does not hang on timing.
  addFault(R"({"path":"/box-data/api/hv-data/boxs","kind":"delay","delayMs":20000})");
  // With time limits of 5000 and 300, the box-list call gives up as CALL_NO_REPLY instead of
  // waiting out the 20 s delay.
  SetHttpTimeLimits(5000, 300);
  BoxInfoList catalogue;
  EXPECT_EQ(GetAllBoxForUser(session, catalogue), CALL_NO_REPLY);
}

TEST_F(PlatformApi, SignatureIsCheckedBySimulator) {
  ASSERT_NO_FATAL_FAILURE(startSim(UsersOnly()));
  const LoginSession session = login("u1");
  // Builds a session request by hand and sends it through HttpPost, so the signature is checked
  // apart from the API calls; headerLines[1] is the "common" line, which the simulator records as
  // Seen::common.
  SignedRequest request = SignRequest(RequestKind::kSession, {}, session.sid, CurrentTimestamp());
  std::wstring reply;
  const std::wstring url = serverUrl() + L"/box-data/api/hv-data/boxs";
  ASSERT_EQ(HttpPost(url, request.body, L"POST", request.headerLines, reply), HTTP_POST_OK);
  EXPECT_NE(reply.find(L"\"code\":200"), std::wstring::npos);
  // The header line went out exactly as built.
  ASSERT_FALSE(requests().empty());
  EXPECT_EQ("common:" + requests().back().common, ToUtf8(request.headerLines[1]));

  // A later header line of the same name replaces an earlier one.
  std::vector<std::wstring> twice = {request.headerLines[0], L"Common:{\"stale\":1}", request.headerLines[1]};
  // The stale line comes first and the real one last; the simulator accepts the request, so the
  // later line is the one it used.
  ASSERT_EQ(HttpPost(url, request.body, L"POST", twice, reply), HTTP_POST_OK);
  EXPECT_NE(reply.find(L"\"code\":200"), std::wstring::npos) << std::string(reply.begin(), reply.end());

  // The same request with one changed parameter no longer verifies.
  ASSERT_EQ(HttpPost(url, L"extra=1", L"POST", request.headerLines, reply), HTTP_POST_OK);
  // HttpPost still returns HTTP_POST_OK here, because the transport worked; the refusal shows only
  // as code 403 in the reply body.
  EXPECT_NE(reply.find(L"\"code\":403"), std::wstring::npos) << std::string(reply.begin(), reply.end());
  // An unknown session id is refused.
  request = SignRequest(RequestKind::kSession, {}, L"not-a-session", CurrentTimestamp());
  // A session id the simulator does not know gets code 401 in the body.
  ASSERT_EQ(HttpPost(url, request.body, L"POST", request.headerLines, reply), HTTP_POST_OK);
  EXPECT_NE(reply.find(L"\"code\":401"), std::wstring::npos);
}

TEST_F(PlatformApi, HttpPostResults) {
  ASSERT_NO_FATAL_FAILURE(startSim(UsersOnly()));
  const std::wstring base = serverUrl();
  std::wstring reply = L"stale";
  const std::vector<std::wstring> headers = {std::wstring(kContentTypeHeader)};

  // Results of HttpPost itself: an https URL or a URL with a user part is HTTP_POST_BAD_URL, and
  // reply is cleared.
  EXPECT_EQ(HttpPost(L"https://127.0.0.1:1/x", L"", L"POST", headers, reply), HTTP_POST_BAD_URL);
  EXPECT_TRUE(reply.empty());
  EXPECT_EQ(HttpPost(L"http://user@127.0.0.1/x", L"", L"POST", headers, reply), HTTP_POST_BAD_URL);
  // A header line holding CR LF, or one without a colon, is refused as HTTP_POST_NOT_SENT; a GET
  // with no header lines succeeds.
  EXPECT_EQ(HttpPost(base + L"/sim/catalog", L"", L"GET", {L"X-Bad:a\r\nInjected:1"}, reply), HTTP_POST_NOT_SENT);
  EXPECT_EQ(HttpPost(base + L"/sim/catalog", L"", L"GET", {L"no colon"}, reply), HTTP_POST_NOT_SENT);
  EXPECT_EQ(HttpPost(base + L"/sim/catalog", L"", L"GET", {}, reply), HTTP_POST_OK);
  EXPECT_NE(reply.find(L"\"users\""), std::wstring::npos);

  // The simulator hands upgrade requests only to registered WebSocket paths.
  EXPECT_EQ(HttpPost(base + L"/nowhere", L"", L"GET", {L"Connection:Upgrade", L"Upgrade:websocket"}, reply),
            HTTP_POST_OK);
  EXPECT_NE(reply.find(L"no WebSocket endpoint"), std::wstring::npos);

  // A port nobody listens on: the simulator's own after it stopped.
  const uint16_t port = m_sim->port();
  // After stop nothing listens on the port, so connecting fails with HTTP_POST_NO_CONNECTION.
  m_sim->stop();
  EXPECT_EQ(HttpPost(L"http://127.0.0.1:" + std::to_wstring(port) + L"/x", L"", L"POST", headers, reply),
            HTTP_POST_NO_CONNECTION);

  // A https platform address fails every call with 1 before anything is sent.
  LoginSession session;
  // Both login and the server list refuse the https address with CALL_NO_REPLY.
  session.serverUrl = L"https://127.0.0.1:" + std::to_wstring(port);
  EXPECT_EQ(UserLogin(session, L"u1", L"pw", false), CALL_NO_REPLY);
  EXPECT_EQ(GetServerList(session.serverUrl), CALL_NO_REPLY);
}

}  // namespace
}  // namespace cloud_test
