// The public API of libtether.so against device-sim on loopback.
#include "tether/down_load_new.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "tests/tether/device_fixture.h"

namespace tethertest {
namespace {

TEST(DownLoadNew, VersionQueryShowsV20AsV21AndOtherRepliesAsTheyAre) {
  for (const auto& [reply, shown] :
       std::vector<std::pair<std::string, std::string>>{{"V2.0", "V2.1"}, {"V3.2", "V3.2"}}) {
    DeviceSim sim({"--version", reply});
    CDownLoadNew session;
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
  const Case cases[] = {
      {"unzip_ok!", 1},         {"unzip_err!", -12},     {"m5d_check_err!,wait_unzip_err!,unzip_ok!", 1},
      {"wait_unzip_err!", -11}, {"m5d_check_err!", -10},
  };
  for (const Case& c : cases) {
    DeviceSim sim({"--states", c.states});
    CDownLoadNew session;
    ASSERT_EQ(session.initCommDevice(COMM_DEVICE_ETH_NEW, 0, 0, "127.0.0.1", sim.port()), 0);
    const std::string local = sim.dir().write("VerCtrl.json", "{\"files\":[]}");
    const std::string md5 = Md5Of(local);
    EXPECT_EQ(session.downloadVerCtrlFile(local.c_str(), md5.c_str()), c.expected) << c.states;
    EXPECT_EQ(ReadFile(sim.devicePath("/tmp/download/VerCtrl.json")), "{\"files\":[]}");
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
  EXPECT_EQ(session.getTransferLength(), 20000u);
  EXPECT_EQ(session.getUploadFileSize(), 20000u);
  EXPECT_EQ(ReadFile(sim.devicePath("/app/out.bin")), content);

  const std::string back = sim.dir().file("back.bin");
  ASSERT_EQ(session.uploadFile("/app/out.bin", back.c_str(), 10000), 0);
  EXPECT_EQ(ReadFile(back), content);
  EXPECT_EQ(CDownLoadNew::recvFileMd5(), md5);
  EXPECT_EQ(session.uploadFile("/app/none.bin", back.c_str(), 10000), -2);
  EXPECT_EQ(session.getErrorReply(), "error");
}

TEST(DownLoadNew, ExecuteCmdNeverWritesPastTheBuffer) {
  DeviceSim sim;
  CDownLoadNew session;
  ASSERT_EQ(session.initCommDevice(COMM_DEVICE_ETH_NEW, 0, 0, "127.0.0.1", sim.port()), 0);
  char small[8];
  memset(small, 'X', sizeof small);
  ASSERT_EQ(session.executeCmd("echo 0123456789", small, 6, 3000, 1), 0);
  EXPECT_STREQ(small, "01234");
  EXPECT_EQ(small[6], 'X');
  EXPECT_EQ(session.executeCmd(nullptr, small, sizeof small, 3000, 1), -1);
  EXPECT_EQ(session.executeCmd("echo x", nullptr, 0, 3000, 1), 0);
}

TEST(DownLoadNew, InitRulesForTypesAddressesAndRepeats) {
  DeviceSim sim;
  CDownLoadNew session;
  EXPECT_EQ(session.initCommDevice(COMM_DEVICE_HID_OLD, 0, 0, "127.0.0.1", sim.port()), 0);
  EXPECT_EQ(session.getTransferLength(), static_cast<unsigned>(-2));
  EXPECT_EQ(session.initCommDevice(COMM_DEVICE_ETH_NEW, 0, 0, "", 0), -2);
  EXPECT_EQ(session.initCommDevice(COMM_DEVICE_ETH_NEW, 0, 0, "127.0.0.1", 1023), -2);
  ASSERT_EQ(session.initCommDevice(COMM_DEVICE_ETH_NEW, 0, 0, "127.0.0.1", sim.port()), 0);
  EXPECT_EQ(session.initCommDevice(COMM_DEVICE_ETH_NEW, 0, 0, "127.0.0.2", 4000), 1);
  std::string version;
  EXPECT_EQ(session.getDownloadVer(version), 0);

  // With the TCP time-out flag an empty address means the remembered one.
  session.setTcpTimeout(true);
  EXPECT_EQ(session.reinitCommDevice(), 0);
  EXPECT_EQ(session.getDownloadVer(version), 0);
  session.closeCommDevice();
  EXPECT_EQ(session.getTransferLength(), static_cast<unsigned>(-1));
  EXPECT_EQ(session.downloadFile("/x", "/y", nullptr), -1);

  CDownLoadNew hid;
  hid.setTcpTimeout(true);  // no effect before a TCP init
  EXPECT_EQ(hid.initCommDevice(COMM_DEVICE_HID_NEW, 1, 2, nullptr, 0), -1);
  EXPECT_EQ(hid.getTransferLength(), static_cast<unsigned>(-1));
  EXPECT_EQ(hid.initCommDevice(COMM_DEVICE_ETH_NEW, 0, 0, "", 0), -2);
}

TEST(DownLoadNew, RelayModeHandshakesOnlyWithASubdomain) {
  DeviceSim relay({"--relay", "gw-1"});
  CDownLoadNew refused;
  refused.setPenetrateMode(true);
  refused.setSubdomain("gw-2");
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
    copy = original;
  }
  EXPECT_EQ(copy.getDownloadVer(version), 0);
  EXPECT_EQ(version, "V2.1");
}

}  // namespace
}  // namespace tethertest
