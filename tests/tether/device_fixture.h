// Test helpers for libtether against device-sim on loopback: the simulator as
// a child process with its own file tree, a TCP session whose connections
// record every frame written, and files of random bytes.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "libtether/tcpcomm/tcp_comm_op_new.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tool_process.h"

namespace tethertest {

// Records the size and the header bytes of every write; one write is one frame.
struct WireLog {
  struct Write {
    int connection;
    size_t size;
    std::string head;  // first 16 bytes
  };
  std::mutex mutex;
  std::vector<Write> writes;
  std::atomic<int> connections{0};

  // Sizes of the data frames (PACKAGE_TYPE_DATA_NOACK) written on `connection` (-1: all).
  std::vector<size_t> dataFrames(int connection = -1);
  std::vector<Write> all();
};

// Timings short enough for tests, long enough for a loaded machine.
tcpcomm::TcpTimings TestTimings();

// A connector of real TCP connections that logs every write into `log`.
tcpcomm::Connector RecordingConnector(std::shared_ptr<WireLog> log);

class DeviceSim {
 public:
  // Starts device-sim with `args` (its --root is added); fails the test when it cannot start.
  explicit DeviceSim(const std::vector<std::string>& args = {});
  uint16_t port() const { return m_process ? m_process->port() : 0; }
  // The file the device holds at device path `devicePath`.
  std::string devicePath(const std::string& devicePath) const;
  std::string root() const { return m_dir.file("device"); }
  const test_support::TempDir& dir() const { return m_dir; }

 private:
  test_support::TempDir m_dir;
  std::unique_ptr<test_support::ToolProcess> m_process;
};

// A session connected to `sim`, its writes logged in `log`. Null when the start failed.
std::unique_ptr<tcpcomm::CTcpCommOpNew> Connect(const DeviceSim& sim, std::shared_ptr<WireLog> log,
                                                const std::string& relaySubdomain = "", int* startCode = nullptr);

std::string RandomBytes(size_t size, unsigned seed);
std::string ReadFile(const std::string& path);
std::string Md5Of(const std::string& path);

}  // namespace tethertest
