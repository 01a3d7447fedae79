// Discovery: the TCP sweep's window and refusals (recorded probes, no
// traffic), a real sweep over loopback addresses, and the UDP broadcast scan
// between two network namespaces joined by a veth pair that the test makes
// and removes (root only).
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "libtether/discovery/scan.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tool_process.h"

using discovery::TcpSweep;

TEST(TcpSweep, WindowOfSeventyAddressesEndingAt255) {
  struct Case {
    std::string start;
    std::string first;
    std::string last;
    size_t count;
  };
  for (const Case& c :
       {Case{"192.168.1.200", "192.168.1.200", "192.168.1.255", 56},
        Case{"192.168.1.10", "192.168.1.10", "192.168.1.79", 70}, Case{"10.0.0.255", "10.0.0.255", "10.0.0.255", 1}}) {
    std::vector<std::string> probed;
    // The entry already in the list shows that the sweep appends instead of replacing.
    std::list<std::string> found = {"earlier"};
    std::mutex mutex;
    ASSERT_EQ(TcpSweep(c.start, 502, found, mutex,
                       [&](const std::string& ip, uint16_t port) {
                         EXPECT_EQ(port, 502);
                         probed.push_back(ip);
                         return ip == c.first;  // twice below: listed once
                       }),
              0);
    ASSERT_EQ(probed.size(), c.count) << c.start;
    EXPECT_EQ(probed.front(), c.first);
    EXPECT_EQ(probed.back(), c.last);
    // The one answering address is added after the earlier entry.
    EXPECT_EQ(found, (std::list<std::string>{"earlier", c.first}));
    // A second sweep finds the same address again, yet the list stays at two entries, so
    // duplicates are not added.
    ASSERT_EQ(TcpSweep(c.start, 502, found, mutex, [&](const std::string& ip, uint16_t) { return ip == c.first; }), 0);
    EXPECT_EQ(found.size(), 2u);
  }
}

TEST(TcpSweep, MalformedStartAddressesAreRefusedWithoutAProbe) {
  std::list<std::string> found;
  std::mutex mutex;
  const auto never = [](const std::string&, uint16_t) {
    ADD_FAILURE() << "probed";
    return false;
  };
  // An empty start gives -1 and a malformed one gives -3. The prober fails the test if it is ever
  // called.
  EXPECT_EQ(TcpSweep("", 502, found, mutex, never), -1);
  // The cases are three parts, an octet above 255, letters, five parts, an empty part, a negative
  // octet and a leading space.
  for (const char* bad : {"192.168.1", "192.168.1.256", "a.b.c.d", "1.2.3.4.5", "1..2.3", "1.2.3.-1", " 1.2.3.4"}) {
    EXPECT_EQ(TcpSweep(bad, 502, found, mutex, never), -3) << bad;
  }
  EXPECT_TRUE(found.empty());
}

// 127.0.0.0/8 is all loopback: a listener on 127.0.0.5 is the one device.
TEST(TcpSweep, RealProbesOverLoopbackFindTheListener) {
  // The port is left at zero, so the kernel picks one and getsockname reads it back.
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.5", &address.sin_addr);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  // The fake device accepts one connection, expects the 12-byte probe and answers with a host
  // name. EXPECT_STREQ works because the buffer starts zeroed and the read leaves room for the
  // terminator.
  std::thread device([listener] {
    const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    char probe[64] = {};
    EXPECT_EQ(read(fd, probe, sizeof probe), 12);
    EXPECT_STREQ(probe, "GetHostName\r");
    EXPECT_EQ(write(fd, "gateway\r", 8), 8);
    close(fd);
  });
  std::list<std::string> found;
  std::mutex mutex;
  EXPECT_EQ(TcpSweep("127.0.0.1", ntohs(address.sin_port), found, mutex, discovery::TcpProber()), 0);
  // Joining first makes sure the device thread's expectations have run before the result is
  // checked.
  device.join();
  close(listener);
  EXPECT_EQ(found, (std::list<std::string>{"127.0.0.5"}));
}

namespace {

// Standard output of a shell command.
std::string Output(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[512];
  // Reads until fread returns 0, at end of output or on error.
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  pclose(pipe);
  return out;
}

int Run(const std::string& command) {
  // Output is discarded; the result is the raw status from system, which is 0 on success.
  return std::system((command + " >/dev/null 2>&1").c_str());
}

// Two namespaces and a veth pair between them, removed with the object.
struct NamespacePair {
  NamespacePair() {
    // The suffix has at most five digits, so "twa" plus the suffix stays within the Linux limit of
    // 15 characters for an interface name.
    const std::string id = std::to_string(getpid() % 100000);
    a = "tw-scan-a-" + id;
    b = "tw-scan-b-" + id;
    const std::string va = "twa" + id;
    const std::string vb = "twb" + id;
    // The && chain stops at the first failing step and leaves ok false. The destructor still tries
    // to delete both namespaces.
    ok = Run("ip netns add " + a) == 0 && Run("ip netns add " + b) == 0 &&
         Run("ip link add " + va + " type veth peer name " + vb) == 0 &&
         Run("ip link set " + va + " netns " + a) == 0 && Run("ip link set " + vb + " netns " + b) == 0 &&
         Run("ip -n " + a + " addr add 10.213.7.1/24 brd + dev " + va) == 0 &&
         Run("ip -n " + b + " addr add 10.213.7.2/24 brd + dev " + vb) == 0 &&
         Run("ip -n " + a + " link set " + va + " up") == 0 && Run("ip -n " + b + " link set " + vb + " up") == 0 &&
         Run("ip -n " + a + " link set lo up") == 0 && Run("ip -n " + b + " link set lo up") == 0;
  }
  ~NamespacePair() {
    Run("ip netns del " + a);  // removing a namespace removes its end of the pair, and so the pair
    Run("ip netns del " + b);
  }
  std::string a;
  std::string b;
  bool ok = false;
};

}  // namespace

TEST(UdpScan, FindsTheResponderInTheOtherNamespaceOnceAndNeverItself) {
  // Skips rather than fails when the process is not root.
  if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  NamespacePair pair;
  if (!pair.ok) GTEST_SKIP() << "cannot create network namespaces here";
  test_support::TempDir dir("tether-scan");
  // Deriving the port from the pid keeps concurrent runs apart, within 47000 to 47999.
  const uint16_t port = 47000 + getpid() % 1000;
  std::string error;
  // device-sim runs inside namespace b and answers discovery on that port.
  auto responder = test_support::ToolProcess::Start("/usr/sbin/ip",
                                                    {"netns", "exec", pair.b, test_support::BinPath("device-sim"),
                                                     "--root", dir.path(), "--discovery-port", std::to_string(port)},
                                                    error);
  ASSERT_TRUE(responder) << error;

  // Like the TCP sweep, the scan must keep this earlier entry and append after it.
  std::list<std::string> found = {"192.0.2.1"};
  std::vector<discovery::LocalInterface> interfaces;
  // Network namespaces are per thread: this one scans from namespace a.
  std::thread scanner([&] {
    // setns moves only this thread, so the main thread stays in the original namespace. A failing
    // ASSERT here returns from the lambda, not from the test.
    const int fd = open(("/var/run/netns/" + pair.a).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(setns(fd, CLONE_NEWNET), 0);
    close(fd);
    interfaces = discovery::ListBroadcastInterfaces();
    discovery::UdpBroadcastScan(interfaces, port, found, 300);
    // Scanning twice checks that the responder is still listed only once.
    discovery::UdpBroadcastScan(interfaces, port, found, 300);
  });
  scanner.join();
  // Only the veth end in namespace a is listed; its loopback is left out.
  ASSERT_EQ(interfaces.size(), 1u);  // loopback is left out
  EXPECT_EQ(interfaces[0].address, "10.213.7.1");
  EXPECT_EQ(interfaces[0].broadcast, "10.213.7.255");
  EXPECT_EQ(found, (std::list<std::string>{"192.0.2.1", "10.213.7.2"}));

  // The tether tool's scan, run inside namespace a.
  const std::string scan =
      "ip netns exec " + pair.a + " " + test_support::BinPath("tether") + " scan --json --port " + std::to_string(port);
  // The whole output must match exactly, including the trailing newline.
  EXPECT_EQ(Output(scan), "{\"command\":\"scan\",\"ok\":true,\"devices\":[\"10.213.7.2\"]}\n");
}

TEST(TetherTool, ScanAndHidRefusalsAreClear) {
  // No HID device has these ids here: a clear error at once, never a hang.
  EXPECT_EQ(Output(test_support::BinPath("tether") + " --json --hid 1a86:e0ff cmd hello; echo rc=$?"),
            "{\"command\":\"cmd\",\"ok\":false,\"code\":-2,\"error\":\"no device with these ids\"}\nrc=2\n");
  // With --legacy the same failure is a line of text on stderr, which 2>&1 captures; the exit
  // status is again 2.
  EXPECT_EQ(Output(test_support::BinPath("tether") + " --legacy --hid 1a86:e0ff cmd hello 2>&1; echo rc=$?"),
            "tether: cmd failed with code -2: no device with these ids\nrc=2\n");
  // A three-part sweep address ends with status 3, and a HID id without its second part ends with
  // 64. Stderr is thrown away, so only the status is compared.
  EXPECT_EQ(Output(test_support::BinPath("tether") + " scan --sweep 10.1.2 2>/dev/null; echo rc=$?"), "rc=3\n");
  EXPECT_EQ(Output(test_support::BinPath("tether") + " --hid 1a86 cmd x 2>/dev/null; echo rc=$?"), "rc=64\n");
}
