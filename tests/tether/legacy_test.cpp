// The legacy protocol through CDownLoadOld over the in-memory HID device and
// over a loopback TCP connection, with a scripted device on the other end.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <thread>

#include "libtether/hidcomm/memory_hid.h"
#include "libtether/legacy/legacy_header.h"
#include "libtether/legacy/legacy_links.h"
#include "libtether/legacy/legacy_protocol.h"
#include "libtether/std_md5.h"
#include "tests/support/temp_dir.h"
#include "tests/tether/device_fixture.h"
#include "tether/down_load_old.h"

namespace {

std::string Receive(legacy::LegacyLink& device) {
  uint8_t buffer[1025] = {};
  // At most 1024 bytes go into the zeroed 1025-byte buffer, so the text is always terminated. A
  // failed or timed-out receive gives an empty string.
  const int n = device.receiveSome(buffer, 1024, 3000);
  return n > 0 ? std::string(reinterpret_cast<char*>(buffer)) : std::string();
}

void Send(legacy::LegacyLink& device, const std::string& text) {
  device.send(reinterpret_cast<const uint8_t*>(text.data()), text.size(), 500);
}

// The device's side of one session: commands in both reply modes, a file
// from the host, then a file to the host with a lower-case and one with an
// upper-case MD5.
void DeviceScript(legacy::LegacyLink& device, const std::string& outgoing, std::string& incoming,
                  std::string& incomingName) {
  EXPECT_EQ(Receive(device), "echo hi\r");
  Send(device, "hi\r");
  EXPECT_EQ(Receive(device), "fail\r");
  Send(device, "ERROR\r");
  EXPECT_EQ(Receive(device), "ack\r");
  Send(device, "ACK\r");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // two receives on TCP too
  // Here "done\r" is the second reply to "ack\r". The host call that passes 2 returns this later
  // reply.
  Send(device, "done\r");

  std::array<uint8_t, legacy::kHeaderSize> header{};
  // The header is read exactly, and its decoded size sets how many body bytes follow.
  ASSERT_EQ(device.receiveExact(header.data(), header.size(), 3000), 44);
  const legacy::LegacyHeader decoded = legacy::DecodeLegacyHeader(header.data());
  incomingName = decoded.text;
  incoming.assign(decoded.fileSize, '\0');
  for (size_t got = 0; got < incoming.size();) {
    // The body is read in pieces of at most kBlockSize, with a shorter last piece.
    const size_t piece = std::min<size_t>(legacy::kBlockSize, incoming.size() - got);
    ASSERT_EQ(device.receiveExact(reinterpret_cast<uint8_t*>(incoming.data() + got), piece, 3000),
              static_cast<int>(piece));
    got += piece;
  }

  std::string md5;
  ASSERT_EQ(tether::stdMd5().digestFile(outgoing, md5), 0);
  EXPECT_EQ(Receive(device), "upload\r");
  ASSERT_EQ(legacy::SendFile(device, outgoing, md5), 0);
  EXPECT_EQ(Receive(device), "upload\r");
  // The second send uses an upper-case MD5, which the host rejects.
  for (char& c : md5) c = static_cast<char>(toupper(c));
  ASSERT_EQ(legacy::SendFile(device, outgoing, md5), 0);
}

// The host's side, the same for both carriers.
void HostScript(CDownLoadOld& host, const test_support::TempDir& dir, const std::string& content,
                const std::string& deviceFile) {
  char out[8] = {};
  // The device's reply is copied whole into the 8-byte buffer.
  ASSERT_EQ(host.executeCmd("echo hi\r", out, sizeof out, 3000, 1), 0);
  EXPECT_STREQ(out, "hi\r");
  // An "ERROR\r" reply makes executeCmd return -2.
  EXPECT_EQ(host.executeCmd("fail\r", out, sizeof out, 3000, 1), -2);
  ASSERT_EQ(host.executeCmd("ack\r", out, sizeof out, 3000, 1, 2), 0);
  EXPECT_STREQ(out, "done\r");

  const std::string local = dir.write("to-device.bin", content);
  const std::string tooLong(36, 'n');
  // A 36-character name is one more than the header's text field holds, so the call returns -5
  // before sending anything. The report count in the HID test confirms this.
  EXPECT_EQ(host.downloadFile(local.c_str(), tooLong.c_str()), -5);  // nothing is sent
  ASSERT_EQ(host.downloadFile(local.c_str(), "update.bin"), 0);

  // sendData returns the number of bytes sent. The raw "upload\r" asks the device to start its
  // side of the pull.
  ASSERT_EQ(host.sendData(reinterpret_cast<const uint8_t*>("upload\r"), 7, 500), 7);
  ASSERT_EQ(host.uploadFile(dir.file("from-device.bin").c_str()), 0);
  EXPECT_EQ(tethertest::ReadFile(dir.file("from-device.bin")), tethertest::ReadFile(deviceFile));
  ASSERT_EQ(host.sendData(reinterpret_cast<const uint8_t*>("upload\r"), 7, 500), 7);
  EXPECT_EQ(host.uploadFile(dir.file("upper.bin").c_str()), -5);
  EXPECT_FALSE(std::ifstream(dir.file("upper.bin")).good());
  // A rejected pull leaves neither the target file nor its .part file behind.
  EXPECT_FALSE(std::ifstream(dir.file("upper.bin.part")).good());
}

// A listening socket on 127.0.0.1 with a free port (0 when it failed).
struct LoopbackListener {
  LoopbackListener() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // Binding to port 0 lets the kernel choose a free port, which getsockname then reads back. The
    // fd is already set by its member initialiser, which runs before this body.
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && listen(fd, 4) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
      port = ntohs(address.sin_port);
  }
  ~LoopbackListener() { close(fd); }
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  uint16_t port = 0;
};

}  // namespace

TEST(Legacy, HeaderLayoutAndTheNameField) {
  std::array<uint8_t, legacy::kHeaderSize> bytes;
  legacy::LegacyHeader header;
  header.text = std::string(35, 'a');
  // 102401 needs three bytes, and the assertion at the next lines reads them little-endian from
  // bytes 40 to 42.
  header.fileSize = 102401;
  ASSERT_TRUE(legacy::EncodeLegacyHeader(header, bytes));
  EXPECT_EQ(bytes[0], 44);
  EXPECT_EQ(bytes[39], 0);  // the terminator always fits
  EXPECT_EQ(bytes[40] | bytes[41] << 8 | bytes[42] << 16, 102401);
  const legacy::LegacyHeader back = legacy::DecodeLegacyHeader(bytes.data());
  EXPECT_EQ(back.text, header.text);
  EXPECT_EQ(back.fileSize, 102401u);
  // A 36th character makes the text too long, so encoding fails.
  header.text += "b";
  EXPECT_FALSE(legacy::EncodeLegacyHeader(header, bytes));
  // A text without terminator is read up to the field's end.
  std::fill(bytes.begin() + 4, bytes.begin() + 40, 'x');
  EXPECT_EQ(legacy::DecodeLegacyHeader(bytes.data()).text.size(), 36u);
}

TEST(Legacy, OverTheInMemoryHidDevice) {
  auto memory = std::make_shared<hidcomm::MemoryHid>(1025, 1025);
  test_support::TempDir dir("tether-legacy");
  const std::string content = tethertest::RandomBytes(102401, 6);
  const std::string deviceFile = dir.write("device-file.bin", tethertest::RandomBytes(250000, 7));
  std::string incoming;
  std::string incomingName;
  std::thread device([&] {
    CHidCommOpOld end(std::make_shared<hidcomm::MemoryHidBackend>(memory, 1, 2, hidcomm::MemoryHidSide::Device));
    ASSERT_EQ(end.startup(1, 2), 0);
    DeviceScript(end, deviceFile, incoming, incomingName);
  });
  CDownLoadOld host(std::make_shared<hidcomm::MemoryHidBackend>(memory, 1, 2));
  // Before initCommDevice, a command fails with -1.
  EXPECT_EQ(host.executeCmd("x\r", nullptr, 0, 100, 1), -1);  // not open yet
  ASSERT_EQ(host.initCommDevice(COMM_DEVICE_HID_OLD, 1, 2, nullptr, 0), 0);
  EXPECT_TRUE(host.isInit());
  // Counting from here leaves out anything pushed before the host script.
  const uint64_t before = memory->toDevice().pushed();
  HostScript(host, dir, content, deviceFile);
  device.join();
  EXPECT_EQ(incomingName, "update.bin");
  EXPECT_EQ(incoming, content);
  // Commands: echo, fail, ack = 3 reports; the file: 1 header + 101 data
  // reports (102400 + 1 bytes); then two "upload" commands.
  EXPECT_EQ(memory->toDevice().pushed() - before, 3u + 1u + 101u + 2u);
}

TEST(Legacy, OverTcpOnLoopback) {
  const LoopbackListener listener;
  ASSERT_NE(listener.port, 0);
  test_support::TempDir dir("tether-legacy");
  const std::string content = tethertest::RandomBytes(102401, 8);
  const std::string deviceFile = dir.write("device-file.bin", tethertest::RandomBytes(250000, 9));
  std::string incoming;
  std::string incomingName;
  std::thread device([&] {
    // accept4 blocks until the host below connects.
    CTcpCommOpOld end(accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC));
    DeviceScript(end, deviceFile, incoming, incomingName);
  });
  CDownLoadOld host;
  ASSERT_EQ(host.initCommDevice(COMM_DEVICE_ETH_OLD, 0, 0, "127.0.0.1", listener.port), 0);
  HostScript(host, dir, content, deviceFile);
  device.join();
  EXPECT_EQ(incomingName, "update.bin");
  EXPECT_EQ(incoming, content);

  uint16_t closedPort = 0;
  {
    // The listener is closed when it leaves this scope, so nothing listens on its port and the
    // connection is refused.
    const LoopbackListener gone;
    closedPort = gone.port;
  }
  CDownLoadOld refused;
  EXPECT_EQ(refused.initCommDevice(COMM_DEVICE_ETH_OLD, 0, 0, "127.0.0.1", closedPort), -2);
}

TEST(Legacy, TheHeaderIsReadWholeHoweverTcpSplitsIt) {
  const LoopbackListener listener;
  ASSERT_NE(listener.port, 0);
  test_support::TempDir dir("tether-legacy");
  const std::string content = tethertest::RandomBytes(5000, 10);
  const std::string source = dir.write("source.bin", content);
  std::string md5;
  ASSERT_EQ(tether::stdMd5().digestFile(source, md5), 0);
  legacy::LegacyHeader header;
  header.text = md5;
  header.fileSize = static_cast<uint32_t>(content.size());
  std::array<uint8_t, legacy::kHeaderSize> bytes;
  ASSERT_TRUE(legacy::EncodeLegacyHeader(header, bytes));
  // Each split sends the header in two parts with a pause between them, including splits one byte
  // in and one byte from the end.
  for (size_t split : {1u, 4u, 39u, 43u}) {
    SCOPED_TRACE(split);
    std::thread device([&] {
      CTcpCommOpOld end(accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC));
      end.send(bytes.data(), split, 500);
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      end.send(bytes.data() + split, bytes.size() - split, 500);
      end.send(reinterpret_cast<const uint8_t*>(content.data()), content.size(), 500);
      uint8_t closed[1];
      // The device keeps its socket open until the host hangs up, so the host reads all the data
      // before the connection closes.
      end.receiveSome(closed, 1, 3000);  // until the host hangs up
    });
    CTcpCommOpOld host;
    ASSERT_EQ(host.startClient("127.0.0.1", listener.port), 0);
    // ReceiveFile reads the 44-byte header, whose text is the MD5, then the body, and writes the
    // received file.
    EXPECT_EQ(legacy::ReceiveFile(host, dir.file("received.bin")), 0);
    EXPECT_EQ(tethertest::ReadFile(dir.file("received.bin")), content);
    host.close();
    device.join();
  }
}
