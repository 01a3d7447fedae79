/*
 * Drives the channels module against a spawned push simulator and checks, through the simulator's
 * HTTP control endpoints and the program log, that the COV, ADU and BOXStatus channels start in
 * order, subscribe, keep alive, reconnect, stop and carry writes. A FakeSession, bound as the
 * session link in SetUp, supplies the login and boxes 3, 8 and 15 and records the WriteData calls
 * that pushed messages produce. The simulator reports each connection's subscription, frames and
 * close code, which Connections parses. Fixture tests call StartSim or UseServer before starting
 * the channels, and TearDown stops them, unbinds the link and restores a real-time clock so the
 * next test starts clean.
 */
#include "channels/channel_runner.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "cbl/clock.h"
#include "cbl/process_log.h"
#include "channels/cov_mailbox.h"
#include "channels/write_back.h"
#include "channels/ws_client.h"
#include "session/process_session_link.h"
#include "session/session_state.h"
#include "tests/channels/fake_session.h"
#include "tests/channels/written_point.h"
#include "tests/support/poll.h"
#include "tests/support/ports.h"
#include "tests/support/sim_process.h"
#include "tests/support/temp_dir.h"

namespace {

using channels::Channel;
using channels_test::LinkStatus;
using channels_test::WrittenPoint;
using test_support::SimProcess;

// StartSim registers this sid with the simulator, while UseServer sets the same text as a wide
// literal, so the two must change together.
constexpr const char* kSid = "sid-1";

// Frees the whole parsed tree, so each parsed reply is released on every return path, including a
// failed assertion.
struct JsonDeleter {
  void operator()(cJSON* item) const { cJSON_Delete(item); }
};
using Json = std::unique_ptr<cJSON, JsonDeleter>;

// What the simulator saw of one connection.
struct SeenConnection {
  int id = 0;
  bool open = false;
  // Mark sent in the connection's subscription; the refused-sid test expects 0 on every
  // connection, including ones that never subscribed.
  int markId = 0;
  std::string subscription;
  // Code the simulator saw when the connection closed; 1000 is the normal close the channel stop
  // is expected to send.
  int closeCode = -1;
  // Each pair is a frame kind, such as "text" or "ping", and its payload.
  std::vector<std::pair<std::string, std::string>> frames;  // kind, text
};

// Guards g_started, which the start hook fills from the threads that start channels while the test
// thread reads it.
std::mutex g_startedMutex;
// Never cleared; only the test that installs RecordStart reads it, and it checks just the first
// three entries.
std::vector<Channel> g_started;

void RecordStart(Channel channel) {
  std::lock_guard<std::mutex> guard(g_startedMutex);
  g_started.push_back(channel);
}

// Connects one bare client to `url`: true when the connection came up.
bool Connects(const std::string& url) {
  // Both flags are set from the client's callbacks while Run is on the stack, so plain locals
  // captured by reference are enough.
  bool connected = false;
  bool failed = false;
  channels::detail::WsEvents events;
  // The callbacks are moved into the client before it exists, so they reach it through this
  // pointer, set once the client is built.
  channels::detail::WsClient* self = nullptr;
  events.onConnection = [&] {
    connected = true;
    // Closing at once with the normal code 1000 ends the connection as soon as the handshake has
    // passed, so Run does not hold it open.
    self->Close(1000);
  };
  events.onError = [&] { failed = true; };
  channels::detail::WsClient client(std::move(events), 1024);
  self = &client;
  client.Connect(url, std::chrono::seconds(10));
  client.Run();
  // Exactly one of the two outcomes must have been reported; both or neither fails the calling
  // test.
  EXPECT_NE(connected, failed);
  return connected;
}

// A loopback port with no listener, so every connection attempt to it is refused.
int UnusedPort() {
  return test_support::UnusedLoopbackPort();
}

class ChannelsAgainstSim : public ::testing::Test {
 protected:
  void SetUp() override {
    // Sends the program log to service.log in the test folder, up to 64 << 20 bytes (67108864) per
    // file and 2 files, so CountLog can read it.
    cbl::ProcessLog().limit(m_dir.file("service.log"), 64 << 20, 2, cbl::CLogFileBase::FLAG_FILE);
    // Clears channel state left by the previous test before anything starts.
    channels::detail::ResetChannelFlags();
    // These boxes become the BOXStatus subscription "3,8,15".
    for (int32_t id : {3, 8, 15}) m_session->AddBox(id);
    // The link must be bound before any supervisor starts, since the channels take the login and
    // boxes from it.
    channels::BindSessionLink(m_session);
  }

  void TearDown() override {
    // Stopping first, then checking that no channel thread is left, keeps threads from outliving
    // the link and simulator released below.
    channels::StopChannels();
    EXPECT_EQ(channels::LiveChannelThreads(), 0);
    channels::BindSessionLink(nullptr);
    channels::detail::SetChannelStartHook(nullptr);
    // Some tests install a scaled or manually advanced clock; restoring real time here keeps it
    // from leaking into later tests.
    cbl::SetClock(std::make_shared<cbl::ScaledClock>(1.0));
    m_sim.reset();
  }

  // The default sets the simulator's push interval to 0 ms; PeriodicValuePushesChangeTheValues
  // passes 20 to get periodic pushes.
  void StartSim(const std::vector<std::string>& args = {"--push-interval-ms", "0"}) {
    m_sim = std::make_unique<SimProcess>(args);
    // Only registered sids are accepted: a URL signed for "sid-2" is refused in
    // SimulatorRefusesBadSignaturesAndUnknownSids.
    m_sim->PostOk("/sim/push/sessions", std::string("{\"sid\":\"") + kSid + "\"}");
    UseServer(m_sim->baseUrl());
  }

  void UseServer(const std::string& url) {
    LoginSession login;
    // The wide string is built byte by byte, which only carries ASCII URLs through unchanged.
    login.serverUrl = std::wstring(url.begin(), url.end());
    login.sid = L"sid-1";
    login.utype = 1;
    m_session->SetLogin(login);
  }

  // Lines of the program log whose message is exactly `message`.
  int CountLog(const std::string& message) const {
    std::ifstream log(m_dir.file("service.log"));
    int count = 0;
    for (std::string line; std::getline(log, line);) {
      // A line counts only when it ends in "] " followed by the message, so "ReadData" matches
      // "...] ReadData" but not "...] ReadData:{...}" or "...] XReadData"; the size check keeps
      // both compares inside the line.
      if (line.size() >= message.size() + 2 &&
          line.compare(line.size() - message.size(), message.size(), message) == 0 &&
          line.compare(line.size() - message.size() - 2, 2, "] ") == 0) {
        ++count;
      }
    }
    return count;
  }

  // Polls done until it returns true or test_support::PollUntil gives up.
  static bool WaitUntil(const std::function<bool()>& done) { return test_support::PollUntil(done); }

  // Every connection object in the reply must carry id, open, markId, subscription, closeCode and
  // a frames array, since the values are read without null checks.
  std::vector<SeenConnection> Connections() const {
    std::vector<SeenConnection> seen;
    const std::string reply = m_sim->GetOk("/sim/push/connections");
    Json root(cJSON_Parse(reply.c_str()));
    const cJSON* item = nullptr;
    cJSON_ArrayForEach(item, cJSON_GetObjectItem(root.get(), "connections")) {
      SeenConnection c;
      c.id = cJSON_GetObjectItem(item, "id")->valueint;
      c.open = cJSON_IsTrue(cJSON_GetObjectItem(item, "open"));
      c.markId = cJSON_GetObjectItem(item, "markId")->valueint;
      c.subscription = cJSON_GetObjectItem(item, "subscription")->valuestring;
      c.closeCode = cJSON_GetObjectItem(item, "closeCode")->valueint;
      const cJSON* frame = nullptr;
      cJSON_ArrayForEach(frame, cJSON_GetObjectItem(item, "frames")) {
        c.frames.emplace_back(cJSON_GetObjectItem(frame, "kind")->valuestring,
                              cJSON_GetObjectItem(frame, "text")->valuestring);
      }
      seen.push_back(std::move(c));
    }
    return seen;
  }

  // The open connection subscribed with `markId`, if exactly one.
  std::optional<SeenConnection> Subscribed(int markId) const {
    // Returns nothing when no open connection or more than one carries the mark, so a reconnect
    // that briefly overlaps an old connection does not count as subscribed.
    std::optional<SeenConnection> found;
    for (auto& c : Connections()) {
      if (c.open && c.markId == markId) {
        if (found) return std::nullopt;
        found = c;
      }
    }
    return found;
  }

  // Marks 2, 3 and 4 are the COV, ADU and BOXStatus subscriptions, as the expected texts in the
  // first test and the StopCase fields show; callers dereference Subscribed only after this
  // returns true.
  bool AllSubscribed() const { return Subscribed(2) && Subscribed(3) && Subscribed(4); }

  static int CountFrames(const SeenConnection& c, const std::string& kind, const std::string& text) {
    int count = 0;
    // Counts only frames whose kind and text both match exactly.
    for (auto& [k, t] : c.frames) count += (k == kind && t == text) ? 1 : 0;
    return count;
  }

  test_support::TempDir m_dir{"channels-test"};
  std::unique_ptr<SimProcess> m_sim;
  // Held shared because BindSessionLink and RunChannelSupervisor take it as a shared pointer.
  std::shared_ptr<channels_test::FakeSession> m_session = std::make_shared<channels_test::FakeSession>();
};

TEST_F(ChannelsAgainstSim, StartsCovAduBoxStatusInOrderAndSubscribes) {
  StartSim();
  // Installed before the supervisor starts so that every channel start is recorded.
  channels::detail::SetChannelStartHook(RecordStart);
  ASSERT_TRUE(channels::StartChannelSupervisor());
  ASSERT_TRUE(WaitUntil([&] { return AllSubscribed(); }));
  {
    std::lock_guard<std::mutex> guard(g_startedMutex);
    // More than three entries can appear if a channel restarts; only the order of the first three
    // is checked.
    ASSERT_GE(g_started.size(), 3u);
    EXPECT_EQ(g_started[0], Channel::COV);
    EXPECT_EQ(g_started[1], Channel::ADU);
    EXPECT_EQ(g_started[2], Channel::BOXSTATUS);
  }
  EXPECT_EQ(Subscribed(2)->subscription, "{\"markId\":2}");
  EXPECT_EQ(Subscribed(3)->subscription, "{\"markId\":3}");
  // The box ids from SetUp are joined with commas in the order they were added.
  EXPECT_EQ(Subscribed(4)->subscription, "{\"boxId\":\"3,8,15\",\"markId\":4}");
  // COV sends its keep-alive text right after connecting.
  ASSERT_TRUE(WaitUntil([&] { return CountFrames(*Subscribed(2), "text", "{\"markId\":-1}") == 1; }));
  // Each run and onConnection line appearing once shows that no channel was restarted during the
  // test.
  for (const char* line :
       {"Websocket COV run", "Websocket ADU run", "Websocket BOXStatus run", "Websocket COV onConnection",
        "Websocket ADU onConnection", "Websocket BOXStatus onConnection"}) {
    EXPECT_EQ(CountLog(line), 1) << line;
  }
}

// SubscriptionMessage reads the box list from session::Catalogue, not from the FakeSession; an
// empty catalogue gives an empty boxId text.
TEST(ChannelSubscription, BoxStatusListsTheCatalogueBoxes) {
  session::ProcessSessionLink link;
  session::Catalogue().clear();
  EXPECT_EQ(channels::SubscriptionMessage(Channel::BOXSTATUS, link), "{\"boxId\":\"\",\"markId\":4}");
  BoxInfo synthetic;
  // A negative id is printed with its sign.
  synthetic.boxId = -1;
  session::Catalogue().push_back(synthetic);
  EXPECT_EQ(channels::SubscriptionMessage(Channel::BOXSTATUS, link), "{\"boxId\":\"-1\",\"markId\":4}");
  // Emptied again so later tests see no leftover catalogue.
  session::Catalogue().clear();
}

// The session empties the catalogue while the channels still run; a BOXStatus
// connection made meanwhile lists every box or none, never a torn list.
TEST(ChannelSubscription, BoxListIsWholeOrEmptyWhileTheCatalogueIsEmptied) {
  session::ProcessSessionLink link;
  // 20000 boxes make building one message slow enough that ClearCatalogue lands while a message is
  // being built.
  for (int32_t id = 0; id < 20000; ++id) {
    BoxInfo box;
    box.boxId = id;
    session::Catalogue().push_back(box);
  }
  const std::string full = channels::SubscriptionMessage(Channel::BOXSTATUS, link);
  std::atomic<bool> reading{false};
  std::string changed;
  // The reader stops only at the first message that differs from the full one, so any partial list
  // it builds is what the final check sees.
  std::thread reader([&] {
    reading = true;
    do {
      changed = channels::SubscriptionMessage(Channel::BOXSTATUS, link);
    } while (changed == full);
  });
  while (!reading) std::this_thread::yield();
  // The test requires ClearCatalogue to empty the list as one step relative to
  // SubscriptionMessage.
  session::ClearCatalogue();
  reader.join();
  EXPECT_EQ(changed, "{\"boxId\":\"\",\"markId\":4}");
}

TEST(ChannelUrl, SignedWebSocketUrlOfTheServer) {
  // The signature is MD5 over
  // "comid=1&compvtkey=b61f03e9d7a24c58902e6fa1d3c7b48e&sid=S1&ts=1700000000000&key=0b7e5c2a9d4f41e8a6c3b1f07d92e4a5"
  // (computed with md5sum).
  EXPECT_EQ(channels::ChannelUrl(L"http://127.0.0.1:8080", L"S1", 1700000000000LL),
            "ws://127.0.0.1:8080/box-data/api/actdata-websocket/websocket?comid=1"
            "&compvtkey=b61f03e9d7a24c58902e6fa1d3c7b48e&sid=S1&ts=1700000000000"
            "&sign=a9eb3dea6dedc787319f147ca78674e2");
  EXPECT_EQ(channels::ChannelUrl(L"http://a/http://b", L"S1", 0).rfind("ws://a/ws://b/box-data/", 0), 0u);
  // A sid outside the URL's safe characters goes in percent-encoded (UTF-8);
  // the signature is over the sid itself (md5sum of the text with
  // "sid=a b&c=d/Ã©").
  const std::string url = channels::ChannelUrl(L"http://h", L"a b&c=d/\u00e9", 1700000000000LL);
  // Percent-encoding follows UTF-8: space is %20, & is %26, = is %3D, / is %2F, and U+00E9 is the
  // two bytes %C3%A9.
  EXPECT_NE(url.find("&sid=a%20b%26c%3Dd%2F%C3%A9&ts=1700000000000&sign=f3d2d849b38b6ace8e0ea2ce2ab32051"),
            std::string::npos)
      << url;
}

TEST_F(ChannelsAgainstSim, FirstConnectionKeepsStatusDropSetsNineReconnectionTen) {
  StartSim();
  ASSERT_TRUE(channels::StartChannelSupervisor());
  ASSERT_TRUE(WaitUntil([&] { return AllSubscribed(); }));
  // A first connection leaves the link status at None; only a drop and a later reconnection change
  // it.
  EXPECT_EQ(m_session->status.load(), LinkStatus::None);

  // Keep the channels out while they are dropped, so the 9 stays visible.
  m_sim->PostOk("/sim/push/refuse", "{\"ms\":600000}");
  m_sim->PostOk("/sim/push/drop");
  // A COV error means a reconnect was tried and refused, so the drop has been seen.
  ASSERT_TRUE(WaitUntil([&] { return CountLog("Websocket COV onError") >= 1; }));
  EXPECT_EQ(m_session->status.load(), LinkStatus::Dropped);
  EXPECT_EQ(CountLog("Websocket COV onDisconnection"), 1);
  EXPECT_EQ(CountLog("Websocket ADU onDisconnection"), 1);
  EXPECT_EQ(CountLog("Websocket BOXStatus onDisconnection"), 1);

  // A refusal time of 0 ms lifts the refusal, letting the supervisor's next pass reconnect.
  m_sim->PostOk("/sim/push/refuse", "{\"ms\":0}");
  ASSERT_TRUE(WaitUntil([&] { return AllSubscribed(); }));
  EXPECT_EQ(m_session->status.load(), LinkStatus::Reconnected);
  // The box list is rebuilt at the reconnection.
  EXPECT_EQ(Subscribed(4)->subscription, "{\"boxId\":\"3,8,15\",\"markId\":4}");
}

TEST_F(ChannelsAgainstSim, SidWithReservedCharactersReachesTheServerIntact) {
  StartSim();
  // Space, &, = and # must be encoded to survive in the query; the simulator knows this sid, so a
  // clean first attempt shows it arrived unchanged.
  const std::string sid = "s d&x=1#2";
  m_sim->PostOk("/sim/push/sessions", "{\"sid\":\"" + sid + "\"}");
  LoginSession login = m_session->Login();
  login.sid = std::wstring(sid.begin(), sid.end());
  m_session->SetLogin(login);
  ASSERT_TRUE(channels::StartChannelSupervisor());
  EXPECT_TRUE(WaitUntil([&] { return AllSubscribed(); }));
  // No COV error means the first attempt was already accepted.
  EXPECT_EQ(CountLog("Websocket COV onError"), 0);
}

TEST_F(ChannelsAgainstSim, StopWaitsForASupervisorRunOnAThreadOfItsOwn) {
  StartSim();
  std::atomic<bool> ended{false};
  std::thread supervisor([&] {
    // Runs the supervisor on the test's own thread instead of through StartChannelSupervisor;
    // StopChannels must still wait for it.
    channels::RunChannelSupervisor(m_session);
    ended = true;
  });
  ASSERT_TRUE(WaitUntil([&] { return AllSubscribed(); }));
  channels::StopChannels();
  // The stop returned only after the supervisor had ended, and counts no
  // thread afterwards.
  EXPECT_TRUE(ended.load());
  EXPECT_EQ(channels::LiveChannelThreads(), 0);
  // Joined only after the checks, so they see the state left when StopChannels returned.
  supervisor.join();
}

TEST_F(ChannelsAgainstSim, RefusedServerIsRetriedAboutOnceASecond) {
  // The clock runs 20 times faster than real time, so each 1000-clock-ms pause takes about 50 real
  // ms.
  auto clock = std::make_shared<cbl::ScaledClock>(20.0);
  cbl::SetClock(clock);
  UseServer("http://127.0.0.1:" + std::to_string(UnusedPort()));
  const int64_t start = clock->NowMs();
  ASSERT_TRUE(channels::StartChannelSupervisor());
  // Four Status errors give enough supervisor passes to count several attempts per channel.
  ASSERT_TRUE(WaitUntil([&] { return CountLog("Websocket Status onError") >= 4; }));
  const int64_t elapsed = clock->NowMs() - start;
  const int attempts = CountLog("Websocket COV onError");
  EXPECT_GE(attempts, 3);
  EXPECT_GE(CountLog("Websocket ADU onError"), 3);
  // One attempt per supervisor pass of 1000 clock ms, never faster.
  EXPECT_GE(elapsed, (attempts - 1) * channels::kSupervisorPauseMs);
  EXPECT_EQ(CountLog("Websocket COV onConnection"), 0);
  // Nothing ever connected, so the status was never changed from None.
  EXPECT_EQ(m_session->status.load(), LinkStatus::None);
}

TEST_F(ChannelsAgainstSim, SimulatorRefusesBadSignaturesAndUnknownSids) {
  StartSim();
  const std::string base = m_sim->baseUrl();
  const std::wstring server(base.begin(), base.end());
  const std::string good = channels::ChannelUrl(server, L"sid-1", 1700000000000LL);
  std::string badSign = good;
  // Flips the last signature character between '0' and '1' so the signature no longer matches.
  badSign.back() = badSign.back() == '0' ? '1' : '0';
  std::string badKey = good;
  // Overwrites the first character of the compvtkey value; 10 is the length of "compvtkey=".
  badKey.replace(badKey.find("compvtkey=") + 10, 1, "0");
  EXPECT_FALSE(Connects(badSign));
  EXPECT_FALSE(Connects(badKey));
  EXPECT_FALSE(Connects(channels::ChannelUrl(server, L"sid-2", 1700000000000LL)));
  // The unaltered URL connects after the refused ones, so the refusals came from the URL alone.
  EXPECT_TRUE(Connects(good));

  // A channel signed for an unknown sid is refused and retried.
  LoginSession login = m_session->Login();
  login.sid = L"nobody";
  m_session->SetLogin(login);
  ASSERT_TRUE(channels::StartChannelSupervisor());
  ASSERT_TRUE(WaitUntil([&] { return CountLog("Websocket COV onError") >= 2; }));
  // Refused channels never subscribe, and the bare connections above closed without subscribing,
  // so every connection reports mark 0.
  for (auto& c : Connections()) EXPECT_EQ(c.markId, 0);
}

// The channel stop with every channel up, with ADU dropped (and kept out)
// before it, and with no channel ever up: only the channels that are up are
// closed, with code 1000, and every thread has ended when it returns.
struct StopCase {
  const char* name;
  bool noneUp;           // the simulator refuses every channel from the start
  int droppedMarkId;     // a channel dropped and kept out before the stop (0: none)
  int closeLines[3];     // "Websocket COV close", "... ADU close", "... BOXSTATUS close"
  int lastCloseCode[3];  // close code the simulator saw last for markId 2, 3, 4 (0: no connection)
};

// Names the case in test listings instead of its bytes.
void PrintTo(const StopCase& c, std::ostream* out) {
  *out << c.name;
}

// With ADU dropped and kept out, only COV and BOXStatus log a close line; with nothing up, no
// channel does.
const StopCase kStopCases[] = {
    {"AllUp", false, 0, {1, 1, 1}, {1000, 1000, 1000}},
    {"AduDown", false, 3, {1, 0, 1}, {1000, -1, 1000}},
    {"NoneUp", true, 0, {0, 0, 0}, {0, 0, 0}},
};

// Combines the simulator fixture with the stop cases, so each case gets its own SetUp and
// TearDown.
class ChannelStop : public ChannelsAgainstSim, public ::testing::WithParamInterface<StopCase> {};

TEST_P(ChannelStop, ClosesOnlyTheChannelsThatAreUpAndWaitsForThreads) {
  const StopCase& c = GetParam();
  StartSim();
  // Refusing before the start keeps every channel from ever connecting.
  if (c.noneUp) m_sim->PostOk("/sim/push/refuse", "{\"ms\":600000}");
  ASSERT_TRUE(channels::StartChannelSupervisor());
  if (c.noneUp) {
    // A Status error shows the supervisor has tried and failed at least once before the stop.
    ASSERT_TRUE(WaitUntil([&] { return CountLog("Websocket Status onError") >= 1; }));
  } else {
    ASSERT_TRUE(WaitUntil([&] { return AllSubscribed(); }));
  }
  if (c.droppedMarkId != 0) {
    // The refusal comes before the drop so the dropped channel cannot come back before the stop.
    m_sim->PostOk("/sim/push/refuse", "{\"ms\":600000}");
    m_sim->PostOk("/sim/push/drop", "{\"markId\":" + std::to_string(c.droppedMarkId) + "}");
    ASSERT_TRUE(WaitUntil([&] { return CountLog("Websocket ADU onError") >= 1; }));
  }
  channels::StopChannels();
  EXPECT_EQ(channels::LiveChannelThreads(), 0);
  // After the stop every channel reports down, whether or not it was up before.
  for (Channel channel : {Channel::COV, Channel::ADU, Channel::BOXSTATUS}) EXPECT_TRUE(channels::ChannelDown(channel));
  EXPECT_EQ(CountLog("Websocket COV close"), c.closeLines[0]);
  EXPECT_EQ(CountLog("Websocket ADU close"), c.closeLines[1]);
  EXPECT_EQ(CountLog("Websocket BOXSTATUS close"), c.closeLines[2]);
  // Polled because the simulator may record a close after StopChannels has returned; a mark with
  // no connection reads as 0 from the map, and a later connection on a mark overwrites an earlier
  // one.
  ASSERT_TRUE(WaitUntil([&] {
    int closed = 0;
    std::map<int, int> closeCodes;
    for (auto& connection : Connections()) {
      closed += connection.closeCode == 1000 ? 1 : 0;
      closeCodes[connection.markId] = connection.closeCode;
    }
    return closed == c.closeLines[0] + c.closeLines[1] + c.closeLines[2] && closeCodes[2] == c.lastCloseCode[0] &&
           closeCodes[3] == c.lastCloseCode[1] && closeCodes[4] == c.lastCloseCode[2];
  }));
}

// Names each instance after its case, such as AllUp, instead of an index.
INSTANTIATE_TEST_SUITE_P(Stop, ChannelStop, ::testing::ValuesIn(kStopCases),
                         [](const ::testing::TestParamInfo<StopCase>& info) { return std::string(info.param.name); });

TEST_F(ChannelsAgainstSim, KeepAlivesEvery20And60ClockSeconds) {
  // A 1.0 clock runs at real speed, and Advance adds jumps on top, so keep-alive times can be
  // reached without waiting.
  auto clock = std::make_shared<cbl::ScaledClock>(1.0);
  cbl::SetClock(clock);
  StartSim();
  ASSERT_TRUE(channels::StartChannelSupervisor());
  const std::string keepAlive = "{\"markId\":-1}";
  ASSERT_TRUE(WaitUntil([&] { return AllSubscribed() && CountFrames(*Subscribed(2), "text", keepAlive) == 1; }));

  // 15 s on: real time also runs on this clock, so a slow machine keeps 5 s
  // of margin before the 20 s keep-alive is due.
  clock->Advance(15000);
  // Gives the channel threads time to see the advanced clock before checking that no second
  // keep-alive went out.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(CountFrames(*Subscribed(2), "text", keepAlive), 1);

  // 15000 + 5500 = 20500 ms, just past the 20 s COV keep-alive.
  clock->Advance(5500);  // 20.5 s since connecting
  ASSERT_TRUE(WaitUntil([&] { return CountFrames(*Subscribed(2), "text", keepAlive) == 2; }));
  // ADU and BOXStatus ping on a 60 s period, so none is due yet.
  EXPECT_EQ(CountFrames(*Subscribed(3), "ping", " "), 0);
  EXPECT_EQ(CountFrames(*Subscribed(4), "ping", " "), 0);

  // 20500 + 40000 = 60500 ms, past the first 60 s ping and the next COV keep-alive.
  clock->Advance(40000);  // 60.5 s
  ASSERT_TRUE(WaitUntil([&] {
    return CountFrames(*Subscribed(3), "ping", " ") == 1 && CountFrames(*Subscribed(4), "ping", " ") == 1 &&
           CountFrames(*Subscribed(2), "text", keepAlive) == 3;
  }));
  EXPECT_EQ(CountFrames(*Subscribed(2), "ping", " "), 0);  // COV never pings
}

TEST_F(ChannelsAgainstSim, PushedMessagesReachWriteData) {
  StartSim();
  ASSERT_TRUE(channels::StartChannelSupervisor());
  ASSERT_TRUE(WaitUntil([&] { return AllSubscribed(); }));
  // The message has "\r\n trailing" after its JSON object, and point 4 still arrives with value
  // 77, so anything after the object is ignored.
  m_sim->PostOk("/sim/push/inject",
                R"({"markId":2,"message":"{\"result\":{\"list\":[{\"monitorId\":4,\"value\":\"77\",\"state\":1,)"
                R"(\"dataId\":104,\"digitCount\":\"5,0\",\"addrType\":1}]}}\r\n trailing"})");
  m_sim->PostOk("/sim/push/inject",
                R"({"markId":3,"message":"{\"operType\":3,\"result\":{\"list\":[{\"monitorId\":4}]}}"})");
  // Box 99 is not among the subscribed boxes, so the simulator sends it to no connection.
  EXPECT_EQ(m_sim->PostOk("/sim/push/boxstate", R"({"boxId":99,"state":1})"), R"({"sent":0})");
  EXPECT_EQ(m_sim->PostOk("/sim/push/boxstate", R"({"boxId":8,"state":0})"), R"({"sent":1})");
  // Three calls are expected: kind 0 from the COV value push, kind 3 from the ADU message and kind
  // 4 from the box state.
  ASSERT_TRUE(m_session->WaitForCalls([](const auto& calls) { return calls.size() >= 3; }));
  std::map<int, channels_test::WriteDataCall> byKind;
  for (auto& call : m_session->Calls()) byKind[call.kind] = call;
  ASSERT_EQ(byKind.count(0), 1u);
  EXPECT_EQ(byKind[0].points.at(4).rawValue[0], 77);
  // The ADU call hands over the session's own catalogue by address.
  EXPECT_EQ(byKind[3].catalogue, &m_session->catalogue);
  // A box state arrives keyed by the box id, with the id also set as monitorId.
  EXPECT_EQ(byKind[4].points.at(8).monitorId, 8);
  EXPECT_EQ(byKind[4].points.at(8).state, 0);
  // The box's state also changed in the simulator's catalogue.
  EXPECT_NE(m_sim->GetOk("/sim/catalog").find(R"("boxId":8,"boxName":"Box 8","state":0)"), std::string::npos);
}

TEST_F(ChannelsAgainstSim, PeriodicValuePushesChangeTheValues) {
  // Pushes three points every 20 ms, so values change while the test waits.
  StartSim({"--push-interval-ms", "20", "--push-points", "3"});
  ASSERT_TRUE(channels::StartChannelSupervisor());
  // Point 7 (5,0 digits) counts up by one per push: 7 becomes 8, then 9.
  ASSERT_TRUE(m_session->WaitForCalls([](const auto& calls) {
    std::set<int> values;
    for (auto& call : calls) {
      if (call.kind == 0 && call.points.count(7)) values.insert(call.points.at(7).rawValue[0]);
    }
    return values.count(8) == 1 && values.count(9) == 1;
  }));
  // Point 5 (5,1 digits) steps by 0.1: 1.5 is pushed as 1.6, raw 16.
  ASSERT_TRUE(m_session->WaitForCalls([](const auto& calls) {
    for (auto& call : calls) {
      if (call.kind == 0 && call.points.count(5) && call.points.at(5).rawValue[0] == 16) return true;
    }
    return false;
  }));
}

// Texts the simulator received from write-backs, in the order it reports them.
std::vector<std::string> WrittenTexts(const SimProcess& sim) {
  std::vector<std::string> texts;
  Json root(cJSON_Parse(sim.GetOk("/sim/push/writes").c_str()));
  const cJSON* item = nullptr;
  cJSON_ArrayForEach(item, cJSON_GetObjectItem(root.get(), "writes")) {
    texts.push_back(cJSON_GetObjectItem(item, "text")->valuestring);
  }
  return texts;
}

TEST_F(ChannelsAgainstSim, WrittenPointsReachTheSimulatorAndItsNextPush) {
  StartSim();
  ASSERT_TRUE(channels::StartChannelSupervisor());
  ASSERT_TRUE(WaitUntil([&] { return AllSubscribed(); }));

  // A null map is answered with 1 and sends nothing.
  EXPECT_EQ(channels::WriteCallback(nullptr), 1);
  MPInfoMap written;
  // The raw -15 goes in as its 16-bit pattern 65521 and is expected out as "-1.5", so the write
  // reads it as signed with one decimal.
  written[5] = WrittenPoint(5, 104, 1, static_cast<uint16_t>(-15), 5, 1);
  written[6] = WrittenPoint(6, 100, 0, 1, 0, 0);
  written[7] = WrittenPoint(7, 104, 1, 42, 5, 0);
  EXPECT_EQ(channels::WriteCallback(&written), 0);
  ASSERT_TRUE(WaitUntil([&] { return WrittenTexts(*m_sim).size() == 3; }));
  EXPECT_EQ(WrittenTexts(*m_sim), (std::vector<std::string>{
                                      "{\"monitorId\":\"5\",\"value\":\"-1.5\",\"markId\":1}",
                                      "{\"monitorId\":\"6\",\"value\":\"1\",\"markId\":1}",
                                      "{\"monitorId\":\"7\",\"value\":\"42\",\"markId\":1}",
                                  }));
  // Only lines whose whole message is "ReadData" count here; the lines with a message attached are
  // not matched.
  EXPECT_EQ(CountLog("ReadData"), 2);
  EXPECT_EQ(CountLog("Websocket COV send:{\"monitorId\":\"7\",\"value\":\"42\",\"markId\":1}"), 1);

  // The simulator applied the write: its next value push carries 42 for point 7.
  EXPECT_NE(m_sim->GetOk("/sim/catalog").find(R"("monitorId":7,"monitorName":"Count")"), std::string::npos);
  EXPECT_NE(m_sim->GetOk("/sim/writebacks").find(R"({\"monitorId\":\"7\",\"value\":\"42\",\"markId\":1})"),
            std::string::npos);
  // Asks the simulator for one value push of three points, which must now carry the written value.
  m_sim->PostOk("/sim/push/stream", R"({"count":1,"points":3})");
  ASSERT_TRUE(m_session->WaitForCalls([](const auto& calls) {
    for (auto& call : calls) {
      if (call.kind == 0 && call.points.count(7)) return true;
    }
    return false;
  }));
  for (auto& call : m_session->Calls()) {
    if (call.kind == 0 && call.points.count(7)) {
      EXPECT_EQ(call.points.at(7).rawValue[0], 42);
    }
  }
}

// Four threads each write five points, ids 100 to 119 with each value equal to its id, all at
// once.
TEST_F(ChannelsAgainstSim, ConcurrentWritersAreSerialised) {
  StartSim();
  ASSERT_TRUE(channels::StartChannelSupervisor());
  ASSERT_TRUE(WaitUntil([&] { return AllSubscribed(); }));
  constexpr int kWriters = 4;
  constexpr int kPointsEach = 5;
  std::atomic<int> failures{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([w, &failures] {
      MPInfoMap written;
      for (int i = 0; i < kPointsEach; ++i) {
        const int32_t id = 100 + w * kPointsEach + i;
        written[id] = WrittenPoint(id, 105, 1, id, 5, 0);
      }
      if (channels::WriteCallback(&written) != 0) failures.fetch_add(1);
    });
  }
  for (auto& writer : writers) writer.join();
  EXPECT_EQ(failures.load(), 0);
  ASSERT_TRUE(WaitUntil([&] { return WrittenTexts(*m_sim).size() >= kWriters * kPointsEach; }));
  std::set<std::string> distinct;
  for (const std::string& text : WrittenTexts(*m_sim)) distinct.insert(text);
  // Exactly 20 texts and each expected text present once means no write was lost or duplicated.
  EXPECT_EQ(WrittenTexts(*m_sim).size(), static_cast<size_t>(kWriters * kPointsEach));
  for (int id = 100; id < 100 + kWriters * kPointsEach; ++id) {
    const std::string expected =
        "{\"monitorId\":\"" + std::to_string(id) + "\",\"value\":\"" + std::to_string(id) + "\",\"markId\":1}";
    EXPECT_EQ(distinct.count(expected), 1u) << expected;
  }
}

TEST_F(ChannelsAgainstSim, WriteWhileCovIsDownFailsAndLeavesNothingBehind) {
  // A 50-times clock keeps the supervisor passes short once it is started.
  cbl::SetClock(std::make_shared<cbl::ScaledClock>(50.0));
  StartSim();
  MPInfoMap written;
  written[5] = WrittenPoint(5, 104, 1, 12, 5, 0);
  // No channel is running yet, so the write fails at once with -1 and leaves nothing waiting in
  // the COV mailbox.
  EXPECT_EQ(channels::WriteCallback(&written), -1);
  EXPECT_FALSE(channels::TheCovMailbox().Pending());
  EXPECT_EQ(CountLog("ReadData:{\"monitorId\":\"5\",\"value\":\"12\",\"markId\":1} not sent, the COV channel is down"),
            1);

  // Once COV is up, the stale message is not sent; a new write is.
  ASSERT_TRUE(channels::StartChannelSupervisor());
  ASSERT_TRUE(WaitUntil([&] { return AllSubscribed(); }));
  // The simulator receiving only the value 13 shows the earlier 12 was dropped, not held and sent
  // later.
  written[5] = WrittenPoint(5, 104, 1, 13, 5, 0);
  EXPECT_EQ(channels::WriteCallback(&written), 0);
  ASSERT_TRUE(WaitUntil([&] { return !WrittenTexts(*m_sim).empty(); }));
  EXPECT_EQ(WrittenTexts(*m_sim), std::vector<std::string>{"{\"monitorId\":\"5\",\"value\":\"13\",\"markId\":1}"});
}

}  // namespace
