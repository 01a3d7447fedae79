// The public API of libtether.so against device-sim on loopback.
#include "tether/down_load_new.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "libtether/hidcomm/hid_comm_op_new.h"
#include "libtether/hidcomm/memory_hid.h"
#include "tests/tether/device_fixture.h"

namespace tethertest {
namespace {

// Each pair is the raw reply the simulator gives to the version query and the string
// getDownloadVer must hand back. Every iteration builds a fresh simulator and session, so one
// reply cannot leak into the next case.
TEST(DownLoadNew, VersionQueryShowsV20AsV21AndOtherRepliesAsTheyAre) {
  for (const auto& [reply, shown] :
       std::vector<std::pair<std::string, std::string>>{{"V2.0", "V2.1"}, {"V3.2", "V3.2"}}) {
    DeviceSim sim({"--version", reply});
    CDownLoadNew session;
    // An ASSERT failure here ends the whole test, not just this iteration, because gtest fatal
    // assertions return from the test body.
    ASSERT_EQ(session.initCommDevice(COMM_DEVICE_ETH_NEW, 0, 0, "127.0.0.1", sim.port()), 0);
    std::string version;
    ASSERT_EQ(session.getDownloadVer(version), 0);
    EXPECT_EQ(version, shown);
  }
}

TEST(DownLoadNew, VersionControlDownloadFollowsTheStateReplies) {
  struct Case {
    const char* states;
    int expected;
  };
  // The simulator returns the listed states one by one. A list that ends in unzip_ok! gives 1 even
  // after error states such as m5d_check_err!. A list that stops at an error gives that error's
  // code: -10, -11 or -12.
  const Case cases[] = {
      {"unzip_ok!", 1},         {"unzip_err!", -12},     {"m5d_check_err!,wait_unzip_err!,unzip_ok!", 1},
      {"wait_unzip_err!", -11}, {"m5d_check_err!", -10},
  };
  for (const Case& c : cases) {
    DeviceSim sim({"--states", c.states});
    CDownLoadNew session;
    ASSERT_EQ(session.initCommDevice(COMM_DEVICE_ETH_NEW, 0, 0, "127.0.0.1", sim.port()), 0);
    // write puts the file in the simulator's folder and returns its full path, which the session
    // then reads as the local source.
    const std::string local = sim.dir().write("VerCtrl.json", "{\"files\":[]}");
    const std::string md5 = Md5Of(local);
    EXPECT_EQ(session.downloadVerCtrlFile(local.c_str(), md5.c_str()), c.expected) << c.states;
    // The file reaches /tmp/download/VerCtrl.json on the device in every case, including those
    // that end in an error state.
    EXPECT_EQ(ReadFile(sim.devicePath("/tmp/download/VerCtrl.json")), "{\"files\":[]}");
    // A null local path is refused with -100. This runs after the states are used up, so it checks
    // the argument rule, not the device.
    EXPECT_EQ(session.downloadVerCtrlFile(nullptr, md5.c_str()), -100);
  }
}

TEST(DownLoadNew, PushPullAndTheirProgressCounters) {
  DeviceSim sim;
  CDownLoadNew session;
  ASSERT_EQ(session.initCommDevice(COMM_DEVICE_ETH_NEW, 0, 0, "127.0.0.1", sim.port()), 0);
  const std::string content = RandomBytes(20000, 9);
  const std::string local = sim.dir().write("out.bin", content);
  const std::string md5 = Md5Of(local);
  ASSERT_EQ(session.downloadFile(local.c_str(), "/app/out.bin", md5.c_str()), 0);
  // After a push, both counters equal the file size, 20000 bytes.
  EXPECT_EQ(session.getTransferLength(), 20000u);
  EXPECT_EQ(session.getUploadFileSize(), 20000u);
  EXPECT_EQ(ReadFile(sim.devicePath("/app/out.bin")), content);

  const std::string back = sim.dir().file("back.bin");
  // The pulled copy goes to a new file in the simulator's folder, so it is compared against the
  // original content below.
  ASSERT_EQ(session.uploadFile("/app/out.bin", back.c_str(), 10000), 0);
  EXPECT_EQ(ReadFile(back), content);
  // recvFileMd5 is static and, after the pull, matches the MD5 of the file pushed earlier, since
  // the two contents are identical.
  EXPECT_EQ(CDownLoadNew::recvFileMd5(), md5);
  // A missing device file gives -2, and getErrorReply keeps the device's reply text.
  EXPECT_EQ(session.uploadFile("/app/none.bin", back.c_str(), 10000), -2);
  EXPECT_EQ(session.getErrorReply(), "error");
}

TEST(DownLoadNew, ExecuteCmdNeverWritesPastTheBuffer) {
  DeviceSim sim;
  CDownLoadNew session;
  ASSERT_EQ(session.initCommDevice(COMM_DEVICE_ETH_NEW, 0, 0, "127.0.0.1", sim.port()), 0);
  char small[8];
  memset(small, 'X', sizeof small);
  // Only 6 of the 8 bytes are offered, so the 10-digit echo is cut to 5 characters plus the
  // terminator. small[6] keeping its 'X' shows nothing is written past the given length.
  ASSERT_EQ(session.executeCmd("echo 0123456789", small, 6, 3000, 1), 0);
  EXPECT_STREQ(small, "01234");
  EXPECT_EQ(small[6], 'X');
  EXPECT_EQ(session.executeCmd(nullptr, small, sizeof small, 3000, 1), -1);
  // A null result buffer with length 0 still runs the command and returns 0, and the output is
  // discarded.
  EXPECT_EQ(session.executeCmd("echo x", nullptr, 0, 3000, 1), 0);
}

TEST(DownLoadNew, InitRulesForTypesAddressesAndRepeats) {
  DeviceSim sim;
  CDownLoadNew session;
  // A legacy device type on this session returns 0. The transfer length then reads as unsigned -2,
  // which differs from the -1 seen after a close or a failed init.
  EXPECT_EQ(session.initCommDevice(COMM_DEVICE_HID_OLD, 0, 0, "127.0.0.1", sim.port()), 0);
  EXPECT_EQ(session.getTransferLength(), static_cast<unsigned>(-2));
  // An empty address and a rejected port both give -2. The session is still usable afterwards, as
  // the next init shows.
  EXPECT_EQ(session.initCommDevice(COMM_DEVICE_ETH_NEW, 0, 0, "", 0), -2);
  EXPECT_EQ(session.initCommDevice(COMM_DEVICE_ETH_NEW, 0, 0, "127.0.0.1", 1023), -2);
  ASSERT_EQ(session.initCommDevice(COMM_DEVICE_ETH_NEW, 0, 0, "127.0.0.1", sim.port()), 0);
  // A second init while connected returns 1 and keeps the first connection. The version query
  // still reaches the simulator despite the different address.
  EXPECT_EQ(session.initCommDevice(COMM_DEVICE_ETH_NEW, 0, 0, "127.0.0.2", 4000), 1);
  std::string version;
  EXPECT_EQ(session.getDownloadVer(version), 0);

  // With the TCP time-out flag an empty address means the remembered one.
  session.setTcpTimeout(true);
  EXPECT_EQ(session.reinitCommDevice(), 0);
  EXPECT_EQ(session.getDownloadVer(version), 0);
  session.closeCommDevice();
  // After closeCommDevice, the transfer length reads as unsigned -1 and file calls return -1.
  EXPECT_EQ(session.getTransferLength(), static_cast<unsigned>(-1));
  EXPECT_EQ(session.downloadFile("/x", "/y", nullptr), -1);

  CDownLoadNew hid;
  hid.setTcpTimeout(true);  // no effect before a TCP init
  // The system's HID devices: none has these ids, and the answer comes at once.
  const auto begin = std::chrono::steady_clock::now();
  // HID ids that match no device give -2 within the two-second bound. The failed init leaves the
  // session as uninitialised as a closed one.
  EXPECT_EQ(hid.initCommDevice(COMM_DEVICE_HID_NEW, 1, 2, nullptr, 0), -2);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(2));
  EXPECT_EQ(hid.getTransferLength(), static_cast<unsigned>(-1));
  // The failed HID init does not stop a later Ethernet init from checking its address; an empty
  // one is still -2.
  EXPECT_EQ(hid.initCommDevice(COMM_DEVICE_ETH_NEW, 0, 0, "", 0), -2);
}

TEST(DownLoadNew, RelayModeHandshakesOnlyWithASubdomain) {
  DeviceSim relay({"--relay", "gw-1"});
  CDownLoadNew refused;
  refused.setPenetrateMode(true);
  refused.setSubdomain("gw-2");
  // In relay mode, a subdomain the relay does not serve fails the handshake with -3 and raises
  // isPenetrateError.
  EXPECT_EQ(refused.initCommDevice(COMM_DEVICE_ETH_NEW, 0, 0, "127.0.0.1", relay.port()), -3);
  EXPECT_TRUE(refused.isPenetrateError());

  CDownLoadNew through;
  through.setPenetrateMode(true);
  through.setSubdomain("gw-1");
  ASSERT_EQ(through.initCommDevice(COMM_DEVICE_ETH_NEW, 0, 0, "127.0.0.1", relay.port()), 0);
  std::string version;
  EXPECT_EQ(through.getDownloadVer(version), 0);
  EXPECT_FALSE(through.isPenetrateError());

  DeviceSim direct;
  CDownLoadNew noSubdomain;
  noSubdomain.setPenetrateMode(true);
  // With relay mode on but no subdomain set, the session connects to a plain simulator and works
  // normally.
  ASSERT_EQ(noSubdomain.initCommDevice(COMM_DEVICE_ETH_NEW, 0, 0, "127.0.0.1", direct.port()), 0);
  EXPECT_EQ(noSubdomain.getDownloadVer(version), 0);
}

TEST(DownLoadNew, CopiesShareTheConnection) {
  DeviceSim sim;
  std::string version;
  CDownLoadNew copy;
  {
    CDownLoadNew original;
    ASSERT_EQ(original.initCommDevice(COMM_DEVICE_ETH_NEW, 0, 0, "127.0.0.1", sim.port()), 0);
    // The copy is assigned inside the scope and the original is destroyed at its end. The query
    // below passes only if the connection outlives the original.
    copy = original;
  }
  EXPECT_EQ(copy.getDownloadVer(version), 0);
  EXPECT_EQ(version, "V2.1");
}

}  // namespace
}  // namespace tethertest

// The HID side of the API on the in-memory device, with a channel playing the device.
TEST(DownLoadNew, HidSessionCommandsFilesVersionAndReinit) {
  auto memory = std::make_shared<hidcomm::MemoryHid>(65, 65);
  // This backend is the host's end of the shared MemoryHid, using the same ids as the device end
  // below.
  auto backend = std::make_shared<hidcomm::MemoryHidBackend>(memory, 0x1a86, 0xe010);
  hidcomm::CHidCommOpNew device(
      std::make_shared<hidcomm::MemoryHidBackend>(memory, 0x1a86, 0xe010, hidcomm::MemoryHidSide::Device));
  tether::DO_FUNCTIONS_T deviceFunctions;
  deviceFunctions.pf_runCommand = [](const std::string& command, std::string& result) {
    // The state query is answered unzip_ok!, as the version-control download needs. Every other
    // command is echoed back with a "ran " prefix.
    result = command == "GetDownLoadState\r\n" ? "unzip_ok!" : "ran " + command;
    return 0;
  };
  test_support::TempDir dir("tether-hid-api");
  // Device paths outside the test folder land in it under their last name.
  const std::string root = dir.path();
  ASSERT_EQ(device.startup(0, 0, deviceFunctions,
                           [root](const std::string& peer, std::string& local) {
                             // The mapper keeps paths already under the folder as they are. Any
                             // other path is reduced to its last component inside the folder, so
                             // /tmp/download/VerCtrl.json becomes root/VerCtrl.json.
                             local = peer.rfind(root, 0) == 0 ? peer : root + "/" + peer.substr(peer.rfind('/') + 1);
                             return true;
                           }),
            0);

  CDownLoadNew session(backend);
  // A product id that differs from the backend's fails with -2, and the next init with the
  // matching ids still opens.
  EXPECT_EQ(session.initCommDevice(COMM_DEVICE_HID_NEW, 0x1a86, 0xe011, nullptr, 0), -2);
  ASSERT_EQ(session.initCommDevice(COMM_DEVICE_HID_NEW, 0x1a86, 0xe010, nullptr, 0), 0);
  // Once open, any further init returns 1, even with zero ids.
  EXPECT_EQ(session.initCommDevice(COMM_DEVICE_HID_NEW, 0, 0, nullptr, 0), 1);
  char out[16] = {};
  ASSERT_EQ(session.executeCmd("echo abcdefghijklmnop", out, sizeof out, 1000, 1), 0);
  // The reply "ran echo abcdefghijklmnop" is cut to 15 characters to fit the 16-byte buffer with
  // its terminator.
  EXPECT_STREQ(out, "ran echo abcdef");

  const std::string content = tethertest::RandomBytes(3000, 5);
  const std::string local = dir.write("local.bin", content);
  // A null MD5 is accepted for the HID push.
  ASSERT_EQ(session.downloadFile(local.c_str(), dir.file("on-device.bin").c_str(), nullptr), 0);
  EXPECT_EQ(tethertest::ReadFile(dir.file("on-device.bin")), content);
  EXPECT_EQ(session.getUploadFileSize(), 3000u);
  // Only a lower bound applies, since HID transfers count a full chunk for each package.
  EXPECT_GE(session.getTransferLength(), 3000u);
  // The device's handler answers the state query with unzip_ok!, which gives 1, as in the Ethernet
  // cases.
  EXPECT_EQ(session.downloadVerCtrlFile(local.c_str(), "0123456789abcdef0123456789abcdef"), 1);
  EXPECT_EQ(tethertest::ReadFile(dir.file("VerCtrl.json")), content);
  ASSERT_EQ(session.uploadFile(dir.file("on-device.bin").c_str(), dir.file("back.bin").c_str(), 5000), 0);
  EXPECT_EQ(tethertest::ReadFile(dir.file("back.bin")), content);

  // Copies share the device; once they are gone a re-init opens it again
  // with the remembered ids.
  {
    CDownLoadNew copy = session;
    ASSERT_EQ(copy.executeCmd("x", out, sizeof out, 1000, 1), 0);
    EXPECT_STREQ(out, "ran x");
  }
  ASSERT_EQ(session.executeCmd("z", nullptr, 0, 1000, 1), 0);
  // With every copy gone, a re-init opens the device again using the ids remembered from the last
  // successful init.
  EXPECT_EQ(session.reinitCommDevice(), 0);
  ASSERT_EQ(session.executeCmd("y", out, sizeof out, 1000, 1), 0);
  EXPECT_STREQ(out, "ran y");
  // Stopping the device end here keeps the legacy part below free of the command handler.
  device.shutdown();

  // A legacy device answers the raw version query "ERROR\r"; with no answer the query gives up.
  auto legacy = std::make_shared<hidcomm::MemoryHid>(65, 65);
  // This device has no CHidCommOpNew on its far end, so only the thread below answers.
  CDownLoadNew old(std::make_shared<hidcomm::MemoryHidBackend>(legacy, 1, 1));
  ASSERT_EQ(old.initCommDevice(COMM_DEVICE_HID_NEW, 1, 1, nullptr, 0), 0);
  std::thread answer([end = legacy->deviceEnd()] {
    std::vector<uint8_t> report(65);
    // If no query arrives within 3000 ms, the thread returns without answering.
    if (end->read(report.data(), report.size(), 3000) != 65) return;
    std::vector<uint8_t> reply(65, 0);
    // Byte 0 of the report stays zero, and the reply text starts at byte 1.
    memcpy(reply.data() + 1, "ERROR\r", 6);
    end->write(reply.data(), reply.size(), 100);
  });
  std::string version;
  EXPECT_EQ(old.getDownloadVer(version), 0);
  // A raw "ERROR\r" answer is shown as version V1.0.
  EXPECT_EQ(version, "V1.0");
  answer.join();
}
