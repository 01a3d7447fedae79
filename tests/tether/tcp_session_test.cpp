// tcpcomm::CTcpCommOpNew against device-sim on loopback.
#include "libtether/tcpcomm/tcp_comm_op_new.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "libtether/signature.h"
#include "tests/support/poll.h"
#include "tests/tether/device_fixture.h"

namespace tethertest {
namespace {

// Reads the 4-byte little-endian data length from bytes 12 to 15 of a logged frame head.
uint32_t AppDataLength(const std::string& head) {
  uint32_t length = 0;
  for (int i = 0; i < 4; ++i) length |= static_cast<uint32_t>(static_cast<uint8_t>(head[12 + i])) << (8 * i);
  return length;
}

TEST(TcpSession, CommandFrameIs62BytesAndTheDeviceAnswers) {
  DeviceSim sim;
  auto log = std::make_shared<WireLog>();
  auto session = Connect(sim, log);
  ASSERT_NE(session, nullptr);
  std::string result;
  // "abc" goes out as 41 signature bytes, a 2-byte comm type and the 3 command bytes: 46 data
  // bytes, or 62 with the 16-byte header, all in one write.
  ASSERT_EQ(session->command("abc", result, 3000), 0);
  EXPECT_EQ(result, "ok");
  const auto writes = log->all();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].size, 62u);
  EXPECT_EQ(AppDataLength(writes[0].head), 46u);

  ASSERT_EQ(session->command("echo hello there", result, 3000), 0);
  EXPECT_EQ(result, "hello there");
  // A failing device command is still a completed exchange: the call returns 0 and the reply text
  // is "error".
  EXPECT_EQ(session->command("fail", result, 3000), 0);
  EXPECT_EQ(result, "error");
}

TEST(TcpSession, SignatureWhoseDigestHoldsAZeroByteIsAccepted) {
  // Find a signing time whose digest for "60" has a zero byte, then sign with it.
  std::string chosen;
  // Tries every second of one hour, 01:00:00 to 01:59:59, since 1 + second / 3600 is always 1
  // while second is below 3600.
  for (int second = 0; second < 60 * 60 && chosen.empty(); ++second) {
    char time[32];
    snprintf(time, sizeof time, "2026-03-04 0%d:%02d:%02d", 1 + second / 3600, (second / 60) % 60, second % 60);
    const std::string block = tether::makeSignature("60", time, tether::DefaultBufferDigest());
    // Keeps the first time whose 16 digest bytes contain a NUL.
    if (block.substr(0, 16).find('\0') != std::string::npos) chosen = time;
  }
  ASSERT_FALSE(chosen.empty());
  DeviceSim sim;
  tether::LinkOptions options;
  // The digest depends only on the comm type and the time, so "echo zero" signed at this time
  // carries the same zero byte, and the reply shows the signature crossed the wire and verified
  // intact.
  options.signingTime = [chosen] { return chosen; };
  tcpcomm::CTcpCommOpNew session(tcpcomm::TcpConnector(), TestTimings(), options);
  ASSERT_EQ(session.startupClient("127.0.0.1", sim.port(), {}), 0);
  std::string result;
  ASSERT_EQ(session.command("echo zero", result, 3000), 0);
  EXPECT_EQ(result, "zero");
}

TEST(TcpSession, HeartbeatsKeepARequestAliveSilenceDoesNot) {
  DeviceSim sim({"--heartbeat-ms", "300"});
  auto session = Connect(sim, std::make_shared<WireLog>());
  ASSERT_NE(session, nullptr);
  std::string result;
  // The reply comes 2500 ms later against a 1000 ms timeout. Heartbeats every 300 ms let it
  // through, while the silent "mute" request times out with -2.
  EXPECT_EQ(session->command("sleep 2500", result, 1000), 0);
  EXPECT_EQ(result, "done");
  EXPECT_EQ(session->command("mute 2500", result, 1000), -2);
}

TEST(TcpSession, CommandWithoutTimeoutReturnsOnceSent) {
  DeviceSim sim;
  auto log = std::make_shared<WireLog>();
  auto session = Connect(sim, log);
  ASSERT_NE(session, nullptr);
  std::string result = "stale";
  // A zero timeout sends the request as no-reply, returns at once and leaves result empty.
  EXPECT_EQ(session->command("echo x", result, 0), 0);
  EXPECT_EQ(result, "");
  const auto writes = log->all();
  ASSERT_EQ(writes.size(), 1u);
  // head[6] is the low byte of the 2-byte type field at bytes 6 and 7.
  EXPECT_EQ(static_cast<uint8_t>(writes[0].head[6]), 0x11);  // PACKAGE_TYPE_REQUEST_NOREPLY
}

struct PushCase {
  size_t size;
  std::vector<size_t> dataFrames;  // frame sizes on the wire
};

TEST(TcpSession, PushesOfEverySizeArriveWhole) {
  // Wire sizes are data plus the 16-byte header, with pieces cut as make_Package cuts them: 4097
  // goes as 4095 + 2 data bytes, 10000 as 4096 + 4096 + 1808.
  const std::vector<PushCase> cases = {
      {1, {17}}, {2, {18}}, {4096, {4112}}, {4097, {4111, 18}}, {10000, {4112, 4112, 1824}}, {8193, {4112, 4111, 18}},
  };
  DeviceSim sim;
  auto log = std::make_shared<WireLog>();
  auto session = Connect(sim, log);
  ASSERT_NE(session, nullptr);
  for (const PushCase& c : cases) {
    // Clearing the log means only this push's writes are compared.
    log->writes.clear();
    const std::string content = RandomBytes(c.size, static_cast<unsigned>(c.size));
    const std::string local = sim.dir().write("push.bin", content);
    const std::string remote = "/data/" + std::to_string(c.size) + ".bin";
    ASSERT_EQ(session->transfer(local, remote, Md5Of(local)), 0) << c.size;
    EXPECT_EQ(ReadFile(sim.devicePath(remote)), content) << c.size;
    EXPECT_EQ(log->dataFrames(), c.dataFrames) << c.size;
    // Both counters give the whole file size after a complete push.
    EXPECT_EQ(session->transferLength(), c.size);
    EXPECT_EQ(session->fileSize(), c.size);
  }
  // Without an MD5 the push works too.
  const std::string local = sim.dir().write("plain.bin", "no digest");
  ASSERT_EQ(session->transfer(local, "/data/plain.bin", ""), 0);
  EXPECT_EQ(ReadFile(sim.devicePath("/data/plain.bin")), "no digest");
}

TEST(TcpSession, EmptyOrMissingFileIsRefusedBeforeAnythingIsSent) {
  DeviceSim sim;
  auto log = std::make_shared<WireLog>();
  auto session = Connect(sim, log);
  ASSERT_NE(session, nullptr);
  const std::string empty = sim.dir().write("empty.bin", "");
  // An empty file and a missing one are both refused with -1, and the empty log shows that neither
  // wrote a frame.
  EXPECT_EQ(session->transfer(empty, "/data/empty.bin", ""), -1);
  EXPECT_EQ(session->transfer(sim.dir().file("absent"), "/data/absent.bin", ""), -1);
  EXPECT_TRUE(log->all().empty());
  EXPECT_EQ(ReadFile(sim.devicePath("/data/empty.bin")), "<missing>");
}

TEST(TcpSession, FiftyMegabytePush) {
  DeviceSim sim;
  auto session = Connect(sim, std::make_shared<WireLog>());
  ASSERT_NE(session, nullptr);
  const std::string content = RandomBytes(50 * 1000 * 1000, 50);
  const std::string local = sim.dir().write("big.bin", content);
  ASSERT_EQ(session->transfer(local, "/big.bin", Md5Of(local)), 0);
  EXPECT_EQ(Md5Of(sim.devicePath("/big.bin")), Md5Of(local));
}

TEST(TcpSession, DroppedConnectionResumesAtTheDevicesOffset) {
  // The device-sim option makes the device cut the connection in the middle of the push, forcing
  // at least one reconnect.
  DeviceSim sim({"--drop-after", "30000"});
  auto log = std::make_shared<WireLog>();
  auto session = Connect(sim, log);
  ASSERT_NE(session, nullptr);
  const std::string content = RandomBytes(100000, 7);
  const std::string local = sim.dir().write("resume.bin", content);
  ASSERT_EQ(session->transfer(local, "/resume.bin", Md5Of(local)), 0);
  EXPECT_EQ(ReadFile(sim.devicePath("/resume.bin")), content);
  ASSERT_GE(log->connections.load(), 2);
  // The second connection only carried what the device did not hold yet.
  size_t resent = 0;
  // Sums the data bytes of the last connection's frames. At most 76000 bytes resent means the
  // device kept at least 24000 that were not sent again.
  for (size_t frame : log->dataFrames(log->connections.load() - 1)) resent += frame - 16;
  EXPECT_GT(resent, 0u);
  EXPECT_LE(resent, 100000u - 24000u);
}

TEST(TcpSession, APeerThatStopsReadingFailsTheSendAndThePushResumes) {
  DeviceSim sim({"--stall-after", "200000"});
  auto log = std::make_shared<WireLog>();
  tether::LinkOptions options;
  // A 500 ms write timeout turns the stalled peer into a failed send, after which the push carries
  // on over a new connection.
  options.writeTimeoutMs = 500;
  tcpcomm::CTcpCommOpNew session(RecordingConnector(log), TestTimings(), options);
  ASSERT_EQ(session.startupClient("127.0.0.1", sim.port(), {}), 0);
  // Far more than the socket buffers of both sides hold, so the writes stall.
  const std::string content = RandomBytes(24 * 1000 * 1000, 12);
  const std::string local = sim.dir().write("stall.bin", content);
  ASSERT_EQ(session.transfer(local, "/stall.bin", Md5Of(local)), 0);
  EXPECT_EQ(Md5Of(sim.devicePath("/stall.bin")), Md5Of(local));
  EXPECT_GE(log->connections.load(), 2);
}

TEST(TcpSession, MismatchedDigestKeepsNothingOnTheDevice) {
  DeviceSim sim;
  auto session = Connect(sim, std::make_shared<WireLog>());
  ASSERT_NE(session, nullptr);
  const std::string local = sim.dir().write("f.bin", RandomBytes(5000, 3));
  // A wrong digest fails with -4, the device keeps no file, and errorReply holds the device's
  // reply.
  EXPECT_EQ(session->transfer(local, "/f.bin", "0123456789abcdef0123456789abcdef"), -4);
  EXPECT_EQ(ReadFile(sim.devicePath("/f.bin")), "<missing>");
  EXPECT_EQ(session->errorReply(), "error");
}

TEST(TcpSession, WithoutDigestAPartialFileOfTheSameSizeIsNotResumed) {
  DeviceSim sim;
  auto log = std::make_shared<WireLog>();
  auto session = Connect(sim, log);
  ASSERT_NE(session, nullptr);
  // Another file of the same size left half of itself behind.
  std::ofstream(sim.root() + "/.partial/6000_.tmp", std::ios::binary) << std::string(3000, 'Z');
  const std::string content = RandomBytes(6000, 8);
  const std::string local = sim.dir().write("n.bin", content);
  ASSERT_EQ(session->transfer(local, "/n.bin", ""), 0);
  EXPECT_EQ(ReadFile(sim.devicePath("/n.bin")), content);
  // Full resend: 4096 + 1904 data bytes plus headers give 4112 and 1920, so the leftover bytes
  // were not reused.
  EXPECT_EQ(log->dataFrames(), (std::vector<size_t>{4112, 1920}));
}

TEST(TcpSession, PullFetchesTheDevicesFileAndRefusesAMissingOne) {
  DeviceSim sim;
  auto session = Connect(sim, std::make_shared<WireLog>());
  ASSERT_NE(session, nullptr);
  const std::string content = RandomBytes(123457, 11);
  std::filesystem::create_directories(sim.root() + "/logs");
  std::ofstream(sim.devicePath("/logs/run.log"), std::ios::binary) << content;
  const std::string local = sim.dir().file("pulled.log");
  // uploadRequest starts the pull, and waitUploadComplete blocks up to 10 s for it to finish.
  // transferLength then gives the pulled size.
  ASSERT_EQ(session->uploadRequest("/logs/run.log", local), 0);
  ASSERT_EQ(session->waitUploadComplete(10000), 0);
  EXPECT_EQ(ReadFile(local), content);
  EXPECT_EQ(session->transferLength(), content.size());

  // A missing device file is refused with -3, and the device's reply is kept in errorReply.
  EXPECT_EQ(session->uploadRequest("/logs/none.log", sim.dir().file("none")), -3);
  EXPECT_EQ(session->errorReply(), "error");
}

TEST(TcpSession, RelayPassesAKnownSubdomainAndRefusesOthers) {
  DeviceSim sim({"--relay", "panel-7"});
  // Connect's extra argument names the relay subdomain. The device here passes only panel-7.
  auto session = Connect(sim, std::make_shared<WireLog>(), "panel-7");
  ASSERT_NE(session, nullptr);
  std::string result;
  ASSERT_EQ(session->command("echo through", result, 3000), 0);
  EXPECT_EQ(result, "through");
  const std::string local = sim.dir().write("r.bin", RandomBytes(9000, 5));
  EXPECT_EQ(session->transfer(local, "/r.bin", Md5Of(local)), 0);

  int code = 0;
  // Any other subdomain fails to connect, and code receives -4.
  EXPECT_EQ(Connect(sim, std::make_shared<WireLog>(), "panel-8", &code), nullptr);
  EXPECT_EQ(code, -4);
}

TEST(TcpSession, SixtyFiveOutstandingRequestsTheLastIsRefused) {
  DeviceSim sim;
  auto session = Connect(sim, std::make_shared<WireLog>());
  ASSERT_NE(session, nullptr);
  std::vector<std::thread> waiting;
  // 64 threads each send a request the device stays silent on for 3000 ms, with a 2500 ms timeout,
  // so all 64 pool slots stay taken until the requests time out.
  for (int i = 0; i < 64; ++i) {
    waiting.emplace_back([&session] {
      std::string response;
      session->link().sendRequest("60mute 3000", &response, 2500);
    });
  }
  // Waits until every thread's id is applied in the pool before trying a 65th request.
  ASSERT_TRUE(test_support::PollUntil([&] { return session->link().pool().size() == 64; }));
  ASSERT_EQ(session->link().pool().size(), 64u);
  tether::CPackage package;
  package.packageType = tether::PACKAGE_TYPE_REQUEST;
  package.sessionId = 999999;
  package.appData = session->link().sign("60echo x");
  // The pool is full, so send_Package fails with -2, the same code apply gives on a full pool.
  EXPECT_EQ(session->link().send_Package(package, nullptr, 1000), -2);
  for (std::thread& thread : waiting) thread.join();
  // Each timed-out request removed its id, so the pool is empty again.
  EXPECT_EQ(session->link().pool().size(), 0u);
}

TEST(TcpSession, StartupRefusesBadAddressesAndPorts) {
  tcpcomm::CTcpCommOpNew session(tcpcomm::TcpConnector(), TestTimings());
  // An empty address and port 1023 fail with -1. Malformed dotted quads fail with -2.
  EXPECT_EQ(session.startupClient("", 5000, {}), -1);
  EXPECT_EQ(session.startupClient("127.0.0.1", 1023, {}), -1);
  for (const char* bad : {"192.168.1", "192.168..1", "256.1.1.1", "a.1.1.1", "1.1.1.1.1"}) {
    EXPECT_EQ(session.startupClient(bad, 5000, {}), -2) << bad;
  }
  // None of these failed startups leaves the session initialised.
  EXPECT_FALSE(session.initd());
}

TEST(TcpSession, StopEndsTheReadThreadPromptlyAndRequestsAreRefused) {
  DeviceSim sim;
  auto session = Connect(sim, std::make_shared<WireLog>());
  ASSERT_NE(session, nullptr);
  const auto started = std::chrono::steady_clock::now();
  session->stop();
  // stop must return within 1500 ms.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1500));
  std::string result;
  // After stop, requests are refused with -1.
  EXPECT_EQ(session->command("echo x", result, 1000), -1);
}

}  // namespace
}  // namespace tethertest
