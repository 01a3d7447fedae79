// The platform simulator as a child process on loopback, with its control
// API, for the channel tests and the benchmark.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace channels_test {

class SimProcess {
 public:
  // Starts build/bin/platform-sim with `args` and waits for the port it
  // printed. Throws std::runtime_error when it does not start.
  explicit SimProcess(const std::vector<std::string>& args = {});
  ~SimProcess();
  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;

  int port() const { return m_port; }
  std::string baseUrl() const { return "http://127.0.0.1:" + std::to_string(m_port); }

  // One control request; returns the HTTP status (0 when none came) and
  // fills the reply body.
  int Get(const std::string& path, std::string& reply) const;
  int Post(const std::string& path, const std::string& body, std::string& reply) const;
  // Status of a WebSocket upgrade request for `target` that is refused (a
  // request the simulator accepts would switch protocols; do not send one).
  int RefusedUpgradeStatus(const std::string& target) const;
  // The same, failing the calling test on anything but 200.
  std::string GetOk(const std::string& path) const;
  std::string PostOk(const std::string& path, const std::string& body = "{}") const;

 private:
  pid_t m_pid = -1;
  int m_port = 0;
};

// A loopback port that nothing listens on (bound once, then released).
int UnusedPort();

}  // namespace channels_test
