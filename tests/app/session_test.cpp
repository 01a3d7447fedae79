// The whole bridge in this process, driven through the session controller
// as the window drives it: platform-sim with the demo catalogue, the real
// libtagdepot.so from the program folder, the real channels, and opcda as
// the OPC client in another process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>

#include "app/session_controller.h"
#include "cbl/process_log.h"
#include "channels/channel_runner.h"
#include "platform/lang/lang.h"
#include "session/session_state.h"
#include "state/machine_keys.h"
#include "tests/app/bridge_fixture.h"
#include "tests/app/recording_frontend.h"
#include "tests/support/poll.h"
#include "tests/support/ports.h"

namespace {

using app_test::BridgeFolder;
using app_test::DemoSim;
using app_test::Json;
using app_test::RecordingFrontend;
using app_test::SimPoint;

// Counts messages that fill a log line exactly, from "] " up to the newline. Each search starts
// one character after the previous hit.
int CountLines(const std::string& text, const std::string& message) {
  int count = 0;
  for (size_t at = text.find("] " + message + "\n"); at != std::string::npos;
       at = text.find("] " + message + "\n", at + 1)) {
    ++count;
  }
  return count;
}

// cJSON_PrintUnformatted allocates the text; it is copied into a string and then freed with
// cJSON_free.
std::string Printed(const Json& json) {
  char* text = cJSON_PrintUnformatted(json.get());
  std::string printed(text);
  cJSON_free(text);
  return printed;
}

const cJSON* ItemOf(const Json& reply, const std::string& itemId) {
  const cJSON* item = nullptr;
  cJSON_ArrayForEach(item, cJSON_GetObjectItem(reply.get(), "items")) {
    // Returns the first item whose id matches, or null when none matches or the reply is null.
    if (itemId == cJSON_GetObjectItem(item, "itemId")->valuestring) return item;
  }
  return nullptr;
}

std::string ReadText(const std::string& itemId) {
  const Json reply = app_test::ReadItems({itemId});
  const cJSON* item = ItemOf(reply, itemId);
  const cJSON* value = item != nullptr ? cJSON_GetObjectItem(item, "value") : nullptr;
  return cJSON_IsString(value) ? value->valuestring : "<none>";
}

class Bridge {
 public:
  // Members are built in declaration order, m_frontend, m_keys, m_users, m_controller, so each one
  // exists before the one that uses it.
  Bridge(BridgeFolder& folder, const DemoSim& sim, app::ControllerSeams seams = {})
      : m_users(folder.file("userinfo.db"), m_keys), m_controller(m_frontend, m_users, folder.path(), seams) {
    cbl::ProcessLog().limit(folder.file("Log/service.log"), 64 << 20, 2, cbl::CLogFileBase::FLAG_FILE);
    const std::string url = sim.baseUrl();
    // Widens the URL byte by byte, which keeps an ASCII URL unchanged.
    m_controller.SetServerUrl(std::wstring(url.begin(), url.end()));
  }
  void Login(const std::wstring& user, const std::wstring& password) {
    form.userName = user;
    form.password = password;
    // Remember and auto-login are both set, so a successful login stores the user. The logout
    // check later expects login cleared and remember still 1.
    form.remember = true;
    form.autoLogin = true;
    m_controller.OnBnClickedOk(form);
  }
  app::SessionController& controller() { return m_controller; }
  RecordingFrontend& frontend() { return m_frontend; }
  state::UserStore& users() { return m_users; }
  app::LoginForm form;

 private:
  RecordingFrontend m_frontend;
  state::SystemMachineKeySource m_keys;
  state::UserStore m_users;
  app::SessionController m_controller;
};

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(platform::lang::LA_Initialise(std::string(TAGWELL_SOURCE_DIR) + "/lang", "en"), 0);
    // serviceStatus and the channel flags are process-wide and keep their values between tests, so
    // each test resets them.
    session::serviceStatus = 0;
    channels::detail::ResetChannelFlags();
  }
};

TEST_F(SessionTest, EndToEndFromLoginToExit) {
  BridgeFolder folder;
  DemoSim sim;
  Bridge bridge(folder, sim);
  const std::vector<SimPoint> points = sim.Points();
  // The demo catalogue has 500 points. The items served are these points plus one state item per
  // box.
  ASSERT_EQ(points.size(), 500u);

  bridge.Login(L"demo", L"demo123");
  // The login runs in this thread, so the status is final when it returns.
  ASSERT_EQ(session::serviceStatus.load(), session::SERVICE_HANDLE_SUCCESS);
  EXPECT_TRUE(bridge.frontend().trayIcon);
  // One balloon each for status 0 and status 1.
  ASSERT_EQ(bridge.frontend().balloons.size(), 2u);
  EXPECT_EQ(bridge.frontend().balloons[0].statusCode, 0);
  EXPECT_EQ(bridge.frontend().balloons[1].statusCode, 1);
  EXPECT_EQ(bridge.frontend().timers.count(app::TimerId::Status), 1u);

  // Every point and box is served once, with the simulator's value.
  std::multiset<std::string> expected;
  std::vector<std::string> items;
  for (const SimPoint& p : points) {
    expected.insert(p.item);
    items.push_back(p.item);
  }
  for (const std::string& box : sim.BoxItems()) expected.insert(box);
  const std::multiset<std::string> served = app_test::BrowseItems();
  EXPECT_EQ(served, expected);
  const Json reply = app_test::ReadItems(items);
  ASSERT_TRUE(reply);
  int compared = 0;
  for (const SimPoint& p : points) {
    const cJSON* item = ItemOf(reply, p.item);
    ASSERT_NE(item, nullptr) << p.item;
    // Write-only points (role 2) refuse reads.
    const uint32_t readResult = p.roleType == 2 ? 0xC0040006u : 0u;  // OPC_E_BADRIGHTS
    EXPECT_EQ(static_cast<uint32_t>(cJSON_GetObjectItem(item, "hresult")->valueint), readResult) << p.item;
    const cJSON* value = cJSON_GetObjectItem(item, "value");
    // The reply has no value for this item, so there is nothing to compare.
    if (value == nullptr) continue;
    // Only text points (1000) and the numeric types 206 and 406 are compared. Numbers may differ
    // by 0.1 % of their size, or by 0.001 below 1; for example, 250 allows ±0.25.
    if (p.dataId == 1000) {
      // The platform's empty value text counts as "0" for every type.
      EXPECT_EQ(std::string(value->valuestring), p.value.empty() ? "0" : p.value) << p.item;
      ++compared;
    } else if ((p.dataId == 206 || p.dataId == 406) && !p.value.empty()) {
      EXPECT_NEAR(value->valuedouble, std::stod(p.value), 1e-3 * std::max(1.0, std::fabs(std::stod(p.value))))
          << p.item;
      ++compared;
    }
  }
  // At least 40 comparisons, so a reply that lacks most values fails.
  EXPECT_GE(compared, 40);

  // A value push reaches a client watching the item.
  const SimPoint& text = *std::find_if(points.begin(), points.end(),
                                       [](const SimPoint& p) { return p.dataId == 1000 && p.roleType == 3; });
  {
    // Stops after two lines: the current value, then the pushed one.
    test_support::ChildProcess watch(test_support::BinPath("opcda"),
                                     {"--json", "watch", text.item, "--rate", "10", "--count", "2"});
    std::string line;
    ASSERT_TRUE(watch.ReadLine(&line, 20)) << watch.errors();  // the current value first
    // A value push with markId 2 for the text point. The message is JSON inside a JSON string,
    // hence the escaped quotes.
    sim.Post("/sim/push/inject",
             R"({"markId":2,"message":"{\"result\":{\"list\":[{\"monitorId\":)" + std::to_string(text.monitorId) +
                 R"(,\"value\":\"Pushed\",\"state\":1,\"dataId\":1000,\"digitCount\":\"5,0\",\"addrType\":1}]}}"})");
    ASSERT_TRUE(watch.ReadLine(&line, 20)) << watch.errors();
    EXPECT_NE(line.find("\"Pushed\""), std::string::npos) << line;
    EXPECT_EQ(watch.Wait(), 0);
  }

  // A client's write reaches the simulator as a write-back (the text fits
  // the point's five digits).
  EXPECT_EQ(app_test::Opcda({"write", text.item, "Wrote"}).status, 0);
  // The write-back arrives asynchronously, so the simulator's write record is polled.
  ASSERT_TRUE(test_support::PollUntil([&] {
    return sim.Get("/sim/push/writes").find("\"value\":\"Wrote\"") != std::string::npos;
  })) << sim.Get("/sim/push/writes");
  EXPECT_NE(sim.Get("/sim/push/writes").find("\"monitorId\":" + std::to_string(text.monitorId)), std::string::npos);

  // Configuration pushes: an added point, then its rename.
  const std::string boxName = text.item.substr(0, text.item.find('.'));
  const std::string rest = text.item.substr(text.item.find('.') + 1);
  const std::string groupName = rest.substr(0, rest.find('.'));
  // operType 1 adds monitor 9001 under the text point's box and group; it is sent with markId 3.
  const std::string added = R"({"operType":1,"device_id":)" + std::to_string(text.boxId) +
                            R"(,"result":{"list":[{"monitorId":9001,"monitorName":"Added","groupName":")" + groupName +
                            R"(","dataId":1000,"groupId":)" + std::to_string(text.groupId) +
                            R"(,"digitCount":"5,0","addrType":1,"roleType":3}]}})";
  Json body(cJSON_CreateObject());
  cJSON_AddNumberToObject(body.get(), "markId", 3);
  cJSON_AddStringToObject(body.get(), "message", added.c_str());
  sim.Post("/sim/push/inject", Printed(body));
  // The new item's id follows the name_id form: Added_9001.
  const std::string addedItem = boxName + "." + groupName + ".Added_9001";
  EXPECT_TRUE(test_support::PollUntil([&] { return app_test::BrowseItems().count(addedItem) == 1; }));
  // operType 2 with the same monitorId renames the point. The old id must disappear rather than
  // remain next to the new one.
  const std::string renamed = R"({"operType":2,"result":{"list":[{"monitorId":9001,"monitorName":"Renamed",)"
                              R"("dataId":1000,"digitCount":"5,0","addrType":1,"roleType":3}]}})";
  cJSON_ReplaceItemInObject(body.get(), "message", cJSON_CreateString(renamed.c_str()));
  sim.Post("/sim/push/inject", Printed(body));
  EXPECT_TRUE(test_support::PollUntil([&] {
    const auto browsed = app_test::BrowseItems();
    return browsed.count(boxName + "." + groupName + ".Renamed_9001") == 1 && browsed.count(addedItem) == 0;
  }));

  // A box-state push reaches the box's state item.
  sim.Post("/sim/push/boxstate", "{\"boxId\":" + std::to_string(text.boxId) + ",\"state\":0}");
  EXPECT_TRUE(test_support::PollUntil([&] {
    const Json state = app_test::ReadItems({boxName + "_状态"});
    const cJSON* item = ItemOf(state, boxName + "_状态");
    return item != nullptr && cJSON_IsFalse(cJSON_GetObjectItem(item, "value"));
  }));

  // A dropped connection: 9; a value changed meanwhile; back: 10, and the
  // changed value is current without any push of it.
  sim.Post("/sim/push/refuse", "{\"ms\":600000}");
  sim.Post("/sim/push/drop", "{}");
  ASSERT_TRUE(test_support::PollUntil([] { return session::serviceStatus.load() == 9; }));
  // Timer ticks are driven by hand: one tick at 9 and one at 10 give the two balloons after 0 and
  // 1.
  bridge.controller().OnTimer(app::TimerId::Status);
  // The value is changed in the simulator directly, with no push.
  sim.Post("/sim/value", "{\"groupId\":" + std::to_string(text.groupId) + ",\"monitorId\":" +
                             std::to_string(text.monitorId) + ",\"value\":\"Changed in the gap\",\"state\":1}");
  // Reconnects are allowed again; the bridge returns to 10, and a catch-up must bring in the
  // changed value.
  sim.Post("/sim/push/refuse", "{\"ms\":0}");
  ASSERT_TRUE(test_support::PollUntil([] { return session::serviceStatus.load() == 10; }));
  bridge.controller().OnTimer(app::TimerId::Status);
  EXPECT_TRUE(test_support::PollUntil([&] { return ReadText(text.item) == "Changed in the gap"; }))
      << ReadText(text.item);
  std::vector<int32_t> announced;
  for (const auto& balloon : bridge.frontend().balloons) announced.push_back(balloon.statusCode);
  EXPECT_EQ(announced, (std::vector<int32_t>{0, 1, 9, 10}));
  // At least one catch-up ran after the reconnect.
  EXPECT_GE(CountLines(folder.log(), "CatchUp start!"), 1);

  // Logout: the server is gone, the user no longer logs in by itself.
  bridge.controller().OnLogOut(bridge.form);
  EXPECT_FALSE(bridge.frontend().trayIcon);
  EXPECT_TRUE(bridge.frontend().windowShown);
  EXPECT_EQ(bridge.frontend().timers.count(app::TimerId::Status), 0u);
  EXPECT_EQ(app_test::Opcda({"status"}).status, 2);
  // No channel thread remains and the catalogue is empty.
  EXPECT_EQ(channels::LiveChannelThreads(), 0);
  EXPECT_TRUE(session::Catalogue().empty());
  std::vector<state::UserRecord> users;
  bridge.users().LoadUserInfo(users);
  ASSERT_EQ(users.size(), 1u);
  // Logout set login to 0 and kept remember at 1 for the single saved user.
  EXPECT_EQ(users[0].login, 0);
  EXPECT_EQ(users[0].remember, 1);

  // Login again: the catalogue is fetched afresh, nothing twice.
  bridge.Login(L"demo", L"demo123");
  ASSERT_EQ(session::serviceStatus.load(), session::SERVICE_HANDLE_SUCCESS);
  // Multiset equality: the second session serves each item once, with nothing left over from the
  // first.
  EXPECT_EQ(app_test::BrowseItems(), expected);
  // The value changed during the gap is still what the simulator holds, so the fresh catalogue has
  // it too.
  EXPECT_EQ(ReadText(text.item), "Changed in the gap");

  bridge.controller().OnExit();
  // Exit ends with the window closed, the OPC server gone, no channel threads and the library
  // unloaded.
  EXPECT_EQ(bridge.frontend().events.back(), "close");
  EXPECT_EQ(app_test::Opcda({"status"}).status, 2);
  EXPECT_EQ(channels::LiveChannelThreads(), 0);
  EXPECT_EQ(bridge.controller().binding().handle, nullptr);
}

// One failing setting per case, with the status and the log line it must produce.
struct FailureCase {
  const char* name;
  int32_t status;
  const char* library;  // copied as libtagdepot.so; "" none
  const char* password;
  bool boxFetchFails;
  bool classTaken;
  bool supervisorFails;
  const char* logLine;
};

// Test names and failure messages show the case's name.
void PrintTo(const FailureCase& c, std::ostream* out) {
  *out << c.name;
}

class SessionFailure : public SessionTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(SessionFailure, StatusReachedThenLogoutLeavesNothing) {
  const FailureCase& c = GetParam();
  BridgeFolder folder(c.library);
  DemoSim sim;
  app::ControllerSeams seams;
  // The seam makes the channel supervisor start report failure.
  if (c.supervisorFails) seams.startChannelSupervisor = [] { return false; };
  Bridge bridge(folder, sim, seams);
  if (c.boxFetchFails) {
    // A count of -1, unlike a positive count, keeps the box fetch failing until the later
    // /sim/reset.
    sim.Post("/sim/faults", R"({"path":"/box-data/api/hv-data/boxs","kind":"html500","count":-1})");
  }
  int lock = -1;
  if (c.classTaken) {
    // Another OPC server of the same class holds its lock.
    std::filesystem::create_directories(folder.file("run/opc"));
    // An exclusive non-blocking flock taken before the login, so the library's InitData step fails
    // and the status becomes 6.
    lock = open(folder.classLockPath().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_EQ(flock(lock, LOCK_EX | LOCK_NB), 0);
  }

  bridge.Login(L"demo", std::wstring(c.password, c.password + std::strlen(c.password)));
  EXPECT_EQ(session::serviceStatus.load(), c.status);
  EXPECT_EQ(CountLines(folder.log(), c.logLine), 1) << folder.log();
  // A login error keeps the window and shows one message. A later failure hides into the tray with
  // a balloon for its status.
  if (c.status == session::SERVICE_LOGIN_ERROR) {
    EXPECT_FALSE(bridge.frontend().trayIcon);
    EXPECT_EQ(bridge.frontend().messages.size(), 1u);
  } else {
    EXPECT_TRUE(bridge.frontend().trayIcon);
    ASSERT_FALSE(bridge.frontend().balloons.empty());
    EXPECT_EQ(bridge.frontend().balloons.back().statusCode, c.status);
    // The failed start is announced again by the first timer tick, once.
    bridge.controller().OnTimer(app::TimerId::Status);
    bridge.controller().OnTimer(app::TimerId::Status);
    EXPECT_EQ(bridge.frontend().balloons.size(), 3u);
    // With an unhealthy status, a double-click shows the status balloon, not the client count.
    bridge.controller().OnTrayDoubleClick();
    EXPECT_EQ(bridge.frontend().balloons.back().statusCode, c.status);
  }

  bridge.controller().OnLogOut(bridge.form);
  // Whatever step failed, logout leaves no library, no catalogue and no channel thread, and the
  // write lock cannot be taken.
  EXPECT_EQ(bridge.controller().binding().handle, nullptr);
  EXPECT_TRUE(session::Catalogue().empty());
  EXPECT_EQ(channels::LiveChannelThreads(), 0);
  EXPECT_FALSE(session::TheWriteLock().waitFor(std::chrono::milliseconds(0))) << "the write path is closed";
  // The lock is released only after the logout, so it was held through the whole failed start.
  if (lock >= 0) close(lock);

  // The next login in a healthy setting starts from an empty catalogue.
  if (c.boxFetchFails) {
    // /sim/reset clears the fault, so the box fetch works again.
    sim.Post("/sim/reset", "{}");
    bridge.Login(L"demo", L"demo123");
    EXPECT_EQ(session::serviceStatus.load(), session::SERVICE_HANDLE_SUCCESS);
    size_t count = 0;
    for (const BoxInfo& box : session::Catalogue()) {
      for (const MPGroupInfo& group : box.groups) count += group.points.size();
    }
    // All 500 points are present and none are doubled by the failed session.
    EXPECT_EQ(count, 500u);
    bridge.controller().OnExit();
  }
}

// The final lambda uses each case's name as the test name; the statuses run from 2 to 8, one per
// case.
INSTANTIATE_TEST_SUITE_P(
    Statuses, SessionFailure,
    ::testing::Values(
        FailureCase{"WrongPassword", 2, "libtagdepot.so", "wrong", false, false, false, "UserLogin Faild!"},
        FailureCase{"FetchRefused", 3, "libtagdepot.so", "demo123", true, false, false, "GetAllRealDataForUser Faild!"},
        FailureCase{"LibraryMissing", 4, "", "demo123", false, false, false, "LoadLibaryFunc Faild!"},
        FailureCase{"NoGetConnNum", 4, "libfake_tagdepot_no_getconnnum.so", "demo123", false, false, false,
                    "LoadLibaryFunc Faild!"},
        FailureCase{"CallbackRefused", 5, "libfake_tagdepot_callback_fails.so", "demo123", false, false, false,
                    "lpfnSETCALLBACK Faild!"},
        FailureCase{"ClassTaken", 6, "libtagdepot.so", "demo123", false, true, false, "lpfnINITDATA Faild!"},
        FailureCase{"StartRefused", 7, "libfake_tagdepot_start_fails.so", "demo123", false, false, false,
                    "lpfnSTARTSERVER Faild!"},
        FailureCase{"NoSupervisor", 8, "libtagdepot.so", "demo123", false, false, true, "ServiceHandle Faild!"}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// True when a TCP connect to the loopback port succeeds; the socket is closed either way.
bool Accepts(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  const bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return connected;
}

TEST_F(SessionTest, UaGatewayRunsWithTheSessionWhenEnabled) {
  // Skipped when the gateway's node packages are not installed.
  if (!std::filesystem::exists(std::string(TAGWELL_SOURCE_DIR) + "/ua/node_modules/node-opcua")) {
    GTEST_SKIP() << "the gateway's packages are not installed (scripts/bootstrap)";
  }
  BridgeFolder folder;
  DemoSim sim;
  std::filesystem::copy_file(test_support::BinPath("tagwell-ua"), folder.file("tagwell-ua"));
  const int port = test_support::UnusedLoopbackPort();
  // Enables UA on a free loopback port through sevconf.ini in the program folder.
  std::ofstream(folder.file("sevconf.ini")) << "[UA]\nENABLE=1\nLISTEN=127.0.0.1:" << port << "\n";
  Bridge bridge(folder, sim);
  bridge.Login(L"demo", L"demo123");
  ASSERT_EQ(session::serviceStatus.load(), session::SERVICE_HANDLE_SUCCESS);
  // A pid of -1 means no gateway process; a positive pid means one was started.
  const pid_t gateway = bridge.controller().uaGateway().pid();
  ASSERT_GT(gateway, 0);
  // Polls for up to 60 s until the gateway accepts connections.
  EXPECT_TRUE(test_support::PollUntil([&] { return Accepts(port); }, std::chrono::seconds(60)));

  bridge.controller().OnLogOut(bridge.form);
  EXPECT_EQ(bridge.controller().uaGateway().pid(), -1);
  // kill with signal 0 only tests for existence; a nonzero result means the process is gone.
  EXPECT_NE(kill(gateway, 0), 0) << "the gateway process is gone";
  EXPECT_FALSE(Accepts(port));
}

TEST_F(SessionTest, NoGatewayWithoutTheSetting) {
  BridgeFolder folder;
  DemoSim sim;
  Bridge bridge(folder, sim);
  bridge.Login(L"demo", L"demo123");
  ASSERT_EQ(session::serviceStatus.load(), session::SERVICE_HANDLE_SUCCESS);
  // Without the UA section, no gateway starts.
  EXPECT_EQ(bridge.controller().uaGateway().pid(), -1);
  bridge.controller().OnExit();
}

}  // namespace

namespace {

TEST_F(SessionTest, LogoutReleasesAWriteBlockedOnTheWriteLockFirst) {
  BridgeFolder folder;
  DemoSim sim;
  Bridge bridge(folder, sim);
  bridge.Login(L"demo", L"demo123");
  ASSERT_EQ(session::serviceStatus.load(), session::SERVICE_HANDLE_SUCCESS);
  const std::vector<SimPoint> points = sim.Points();
  const SimPoint& text = *std::find_if(points.begin(), points.end(),
                                       [](const SimPoint& p) { return p.dataId == 1000 && p.roleType == 3; });

  // Another writer holds the write lock: the client's write waits on it
  // (up to 5 s) inside the library's write path.
  ASSERT_TRUE(session::TheWriteLock().waitFor(std::chrono::milliseconds(0)));
  // The test already holds the write lock, taken with a zero wait, so this client's write waits
  // inside the library.
  test_support::ChildProcess writer(test_support::BinPath("opcda"), {"write", text.item, "Held"});
  // The ReadData log line shows the write has reached the library.
  ASSERT_TRUE(test_support::PollUntil([&] { return CountLines(folder.log(), "ReadData") >= 1; }));

  const auto start = std::chrono::steady_clock::now();
  // Logout must release the blocked write before closing the library; the time taken shows it did
  // not wait out the 5 s.
  bridge.controller().OnLogOut(bridge.form);
  const auto took = std::chrono::steady_clock::now() - start;
  // Released at once, not after its 5 s wait; the library then closed.
  EXPECT_LT(took, std::chrono::milliseconds(3500));
  // The waiting write gives up with this line and is never sent.
  EXPECT_GE(CountLines(folder.log(), "ReadData write lock not available, write not sent"), 1);
  EXPECT_EQ(bridge.controller().binding().handle, nullptr);
  // The writer's exit status is not checked; what matters is that the simulator never received
  // "Held".
  writer.Wait(30);
  EXPECT_TRUE(sim.Get("/sim/push/writes").find("Held") == std::string::npos);
}

}  // namespace
