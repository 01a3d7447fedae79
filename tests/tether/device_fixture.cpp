/*
 * Implements the libtether test helpers: short timings, the device-sim child process, a session
 * started against it, and file and random-byte helpers. RecordingConnector wraps each real TCP
 * connection in RecordingTransport, so every write lands in one shared WireLog. Connect dials
 * through that connector, so each connection the session opens is numbered in the order it
 * succeeds and its frames are logged. The test and all transports share the WireLog through
 * shared_ptr, and its mutex guards the list of writes.
 */
#include "tests/tether/device_fixture.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>

#include "libtether/package.h"
#include "libtether/std_md5.h"
#include "libtether/tcpcomm/tcp_connect_ex.h"

namespace tethertest {

namespace {

// Passes every call through to the inner transport. Only write adds anything: it logs the write
// before forwarding it, so a write that then fails is still recorded.
class RecordingTransport : public tether::ByteTransport {
 public:
  RecordingTransport(std::shared_ptr<tether::ByteTransport> inner, std::shared_ptr<WireLog> log, int connection)
      : m_inner(std::move(inner)), m_log(std::move(log)), m_connection(connection) {}
  int write(const uint8_t* data, size_t size, int timeoutMs) override {
    {
      std::lock_guard<std::mutex> lock(m_log->mutex);
      // Keeps at most the first 16 bytes, enough for dataFrames to read the type at bytes 6 and 7.
      // The lock is released before the inner write, so a slow send does not block readers of the
      // log.
      m_log->writes.push_back(
          {m_connection, size, std::string(reinterpret_cast<const char*>(data), std::min<size_t>(size, 16))});
    }
    return m_inner->write(data, size, timeoutMs);
  }
  int read(uint8_t* buffer, size_t capacity, int timeoutMs) override {
    return m_inner->read(buffer, capacity, timeoutMs);
  }
  void close() override { m_inner->close(); }
  bool isOpen() const override { return m_inner->isOpen(); }
  int id() const override { return m_inner->id(); }

 private:
  std::shared_ptr<tether::ByteTransport> m_inner;
  std::shared_ptr<WireLog> m_log;
  int m_connection;
};

}  // namespace

std::vector<size_t> WireLog::dataFrames(int connection) {
  std::vector<size_t> sizes;
  for (const Write& write : all()) {
    // A write shorter than 8 bytes cannot hold the type field. Any negative connection, such as
    // the default -1, takes writes from every connection.
    if (write.head.size() < 8 || (connection >= 0 && write.connection != connection)) continue;
    // The type is little-endian: head[6] is the low byte. For example, bytes 0x02 and 0x01 give
    // 0x0102.
    const uint16_t type =
        static_cast<uint16_t>(static_cast<uint8_t>(write.head[6]) | (static_cast<uint8_t>(write.head[7]) << 8));
    if (type == tether::PACKAGE_TYPE_DATA_NOACK) sizes.push_back(write.size);
  }
  return sizes;
}

// Returns a copy taken under the lock, so callers can iterate without holding the mutex while
// transports keep writing.
std::vector<WireLog::Write> WireLog::all() {
  std::lock_guard<std::mutex> lock(mutex);
  return writes;
}

tcpcomm::TcpTimings TestTimings() {
  tcpcomm::TcpTimings timings;
  timings.connectTimeoutMs = 2000;
  timings.reconnectPauseMs = 50;
  timings.endpoint.readPollMs = 100;
  timings.endpoint.finishTimeoutMs = 5000;
  timings.endpoint.relayFinishTimeoutMs = 5000;
  return timings;
}

tcpcomm::Connector RecordingConnector(std::shared_ptr<WireLog> log) {
  return [log](const std::string& ip, uint16_t port, int timeoutMs, std::shared_ptr<tether::ByteTransport>& out) {
    auto connection = std::make_shared<tcpcomm::CTcpConnectEx>();
    const int result = connection->tcpConnectInet(ip, port, timeoutMs);
    // fetch_add numbers the connections 0, 1, 2 in the order they succeed. A failed connect uses
    // no number and leaves out unset.
    if (result == 0) out = std::make_shared<RecordingTransport>(connection, log, log->connections.fetch_add(1));
    return result;
  };
}

DeviceSim::DeviceSim(const std::vector<std::string>& args) {
  std::vector<std::string> all = {"--root", m_dir.file("device")};
  all.insert(all.end(), args.begin(), args.end());
  std::string error;
  m_process = test_support::ToolProcess::Start(test_support::BinPath("device-sim"), all, error);
  // EXPECT rather than ASSERT, because a constructor cannot return early. If the start fails,
  // port() reports 0.
  EXPECT_NE(m_process, nullptr) << error;
}

std::string DeviceSim::devicePath(const std::string& devicePath) const {
  // Plain concatenation, so devicePath must start with its own separator.
  return root() + devicePath;
}

std::unique_ptr<tcpcomm::CTcpCommOpNew> Connect(const DeviceSim& sim, std::shared_ptr<WireLog> log,
                                                const std::string& relaySubdomain, int* startCode) {
  auto session = std::make_unique<tcpcomm::CTcpCommOpNew>(RecordingConnector(std::move(log)), TestTimings());
  // An empty subdomain turns the relay off.
  session->setRelay(!relaySubdomain.empty(), relaySubdomain);
  tether::DO_FUNCTIONS_T functions;
  // The command callback does nothing and always reports success.
  functions.pf_runCommand = [](const std::string&, std::string&) { return 0; };
  const int code = session->startupClient("127.0.0.1", sim.port(), functions);
  if (startCode != nullptr) *startCode = code;
  // On failure the session is destroyed here, and the code reaches the caller only through
  // startCode.
  return code == 0 ? std::move(session) : nullptr;
}

std::string RandomBytes(size_t size, unsigned seed) {
  // A fixed seed gives the same bytes on every run; each char takes the low 8 bits of one 32-bit
  // draw.
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(generator());
  return bytes;
}

std::string ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  // A marker rather than an empty string, so a missing file never compares equal to an empty one.
  if (!file) return "<missing>";
  std::stringstream content;
  content << file.rdbuf();
  return content.str();
}

std::string Md5Of(const std::string& path) {
  std::string hex;
  tether::stdMd5().digestFile(path, hex);
  return hex;
}

}  // namespace tethertest
