/*
 * Serves one simulated device connection: an optional relay handshake, then a one-time fault
 * wrapper, then a MessageLink and Endpoint pumped until the transport closes or stop is set. The
 * command handler answers the version and state queries plus echo, sleep, mute and fail; the path
 * mapper keeps pushed files under the device root, with unfinished transfers in root/.partial,
 * which every connection of the device shares. DeviceState holds the shared counters behind one
 * mutex.
 */
#include "tools/device-sim/device_session.h"

#include <chrono>
#include <filesystem>
#include <thread>

#include "libtether/endpoint.h"
#include "libtether/message_link.h"
#include "libtether/std_md5.h"

namespace devicesim {

namespace {

// Once a set number of bytes has been read through it, drops the connection
// or, stalling, reads nothing more while leaving it open.
class DroppingTransport : public tether::ByteTransport {
 public:
  DroppingTransport(std::shared_ptr<tether::ByteTransport> inner, int64_t budget, bool stall)
      : m_inner(std::move(inner)), m_budget(budget), m_stall(stall) {}
  int write(const uint8_t* data, size_t size, int timeoutMs) override { return m_inner->write(data, size, timeoutMs); }
  // Reads are capped at the remaining budget so the fault hits at exactly the configured byte:
  // with a budget of 100, reads of 64 and 36 pass and the next read drops or stalls.
  int read(uint8_t* buffer, size_t capacity, int timeoutMs) override {
    if (m_budget <= 0 && m_stall) {
      // A stalled read waits out the caller's timeout, or one second without one, and reports 0
      // bytes while the connection is open, so the peer sees silence rather than a close.
      std::this_thread::sleep_for(std::chrono::milliseconds(timeoutMs > 0 ? timeoutMs : 1000));
      return m_inner->isOpen() ? 0 : -4;
    }
    if (m_budget <= 0) {
      m_inner->close();
      return -4;
    }
    const int got = m_inner->read(buffer, std::min<int64_t>(static_cast<int64_t>(capacity), m_budget), timeoutMs);
    if (got > 0) m_budget -= got;
    return got;
  }
  void close() override { m_inner->close(); }
  bool isOpen() const override { return m_inner->isOpen(); }
  int id() const override { return m_inner->id(); }

 private:
  std::shared_ptr<tether::ByteTransport> m_inner;
  int64_t m_budget;
  bool m_stall;
};

bool RelayHandshake(tether::ByteTransport& transport, const std::string& subdomain) {
  uint8_t buffer[512];
  const int got = transport.read(buffer, sizeof buffer, 3000);
  // The whole first read, up to 512 bytes within 3 s, must equal the subdomain exactly; anything
  // longer or shorter gets the 404 answer and is refused.
  const bool known = got > 0 && std::string(reinterpret_cast<char*>(buffer), static_cast<size_t>(got)) == subdomain;
  const std::string answer = known ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.1 404 unknown subdomain\r\n";
  transport.write(reinterpret_cast<const uint8_t*>(answer.data()), answer.size(), 3000);
  return known;
}

void SleepMs(int ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace

DeviceState::DeviceState(DeviceOptions options) : m_options(std::move(options)) {
  std::error_code ignored;
  std::filesystem::create_directories(partialDir(), ignored);
}

bool DeviceState::mapPath(const std::string& devicePath, std::string& localPath) const {
  if (devicePath.empty() || devicePath.size() > 255) return false;
  // relative_path drops the leading root, so "/tmp/x" becomes tmp/x and lands at root/tmp/x;
  // normalising folds inner ".." steps, and any ".." left over would climb out of root.
  const std::filesystem::path relative = std::filesystem::path(devicePath).relative_path().lexically_normal();
  if (relative.empty()) return false;
  for (const auto& part : relative) {
    // Device paths may not reach into .partial, where the endpoint keeps unfinished transfers.
    if (part == ".." || part == ".partial") return false;
  }
  const std::filesystem::path full = std::filesystem::path(m_options.root) / relative;
  std::error_code ignored;
  std::filesystem::create_directories(full.parent_path(), ignored);
  localPath = full.string();
  return true;
}

bool DeviceState::takeStall() {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_options.stallAfterBytes < 0 || m_stallDone) return false;
  m_stallDone = true;
  return true;
}

std::string DeviceState::nextState() {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_options.states.empty()) return "";
  // The index is clamped to the last entry, so with states {"a","b"} successive calls return a, b,
  // b, b.
  const std::string state = m_options.states[std::min(m_stateIndex, m_options.states.size() - 1)];
  ++m_stateIndex;
  return state;
}

bool DeviceState::takeDrop() {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_options.dropAfterBytes < 0 || m_dropDone) return false;
  m_dropDone = true;
  return true;
}

void ServeConnection(std::shared_ptr<tether::ByteTransport> transport, DeviceState& state,
                     const std::atomic<bool>& stop) {
  if (!state.options().relaySubdomain.empty() && !RelayHandshake(*transport, state.options().relaySubdomain)) {
    transport->close();
    return;
  }
  // Drop is tried first, so a connection that takes the drop leaves the stall for a later
  // connection. Wrapping after the relay handshake keeps the handshake's bytes out of the budget.
  if (state.takeDrop()) {
    transport = std::make_shared<DroppingTransport>(transport, state.options().dropAfterBytes, false);
  } else if (state.takeStall()) {
    transport = std::make_shared<DroppingTransport>(transport, state.options().stallAfterBytes, true);
  }
  tether::MessageLink link([transport] { return transport; });
  tether::DO_FUNCTIONS_T functions;
  functions.pf_runCommand = [&state, &link](const std::string& command, std::string& result) {
    const auto argument = [&command](const char* verb) -> std::string {
      const std::string prefix = std::string(verb) + " ";
      return command.rfind(prefix, 0) == 0 ? command.substr(prefix.size()) : std::string();
    };
    // Commands match only with their exact terminators, \r for the version and \r\n for the state;
    // an unknown command returns 0 and leaves result unchanged.
    if (command == "GetDownLoadVer\r") {
      result = state.options().version;
    } else if (command == "GetDownLoadState\r\n") {
      result = state.nextState();
    } else if (command.rfind("echo ", 0) == 0) {
      result = argument("echo");
    } else if (command.rfind("sleep ", 0) == 0 || command.rfind("mute ", 0) == 0) {
      // "sleep" keeps the asking side waiting with heartbeats, "mute" does not.
      const bool beat = command[0] == 's';
      const auto until = std::chrono::steady_clock::now() +
                         std::chrono::milliseconds(std::atoi(command.c_str() + command.find(' ') + 1));
      while (std::chrono::steady_clock::now() < until) {
        SleepMs(beat ? state.options().heartbeatMs : 20);
        if (beat) link.send_data(tether::PACKAGE_TYPE_REQUEST_NOREPLY, "heartbeat", 9, nullptr, 0);
      }
      result = "done";
    } else if (command == "fail") {
      return -1;
    }
    return 0;
  };
  functions.pf_digestFile = [](const std::string& path, std::string& md5) {
    return tether::stdMd5().digestFile(path, md5);
  };
  tether::Endpoint endpoint(
      link, functions, state.partialDir(), {},
      [&state](const std::string& peerPath, std::string& localPath) { return state.mapPath(peerPath, localPath); });
  while (!stop.load() && transport->isOpen()) endpoint.onTcpRecvive(*transport, stop);
  transport->close();
  link.onLinkLost();
}

}  // namespace devicesim
