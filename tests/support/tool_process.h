// Test helpers shared by the areas' tests: a tool from build/bin run as a
// child process that announces its port ("port <N>" as its first stdout
// line) and a small HTTP client for loopback control APIs.
//
// Not thread-safe per object; use each from one test thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace test_support {

// Full path of a tool or library in the build's bin folder.
std::string BinPath(const std::string& name);

class ToolProcess {
 public:
  // Starts `program` with `args` and waits up to `timeoutMs` for its
  // "port <N>" line. Null with `error` set when it cannot be started, exits
  // or prints something else first.
  static std::unique_ptr<ToolProcess> Start(const std::string& program, const std::vector<std::string>& args,
                                            std::string& error, int timeoutMs = 30000);
  // Stops the process: SIGTERM, then SIGKILL after 5 s.
  ~ToolProcess();
  ToolProcess(const ToolProcess&) = delete;
  ToolProcess& operator=(const ToolProcess&) = delete;

  uint16_t port() const { return m_port; }
  // "http://127.0.0.1:<port>"
  std::string baseUrl() const;
  pid_t pid() const { return m_pid; }
  // Stops the process now; returns its exit status as waitpid reports it.
  int stop();

 private:
  ToolProcess() = default;

  pid_t m_pid = -1;
  int m_stdout = -1;
  uint16_t m_port = 0;
  std::thread m_drain;  // keeps reading stdout so the tool never blocks on it
  bool m_stopped = false;
  int m_status = 0;
};

// The result of one loopback HTTP request. `status` is 0 when no reply came.
struct HttpReply {
  long status = 0;
  std::string body;
};

// Sends `method` `path` with `body` (sent as JSON) to 127.0.0.1:port.
HttpReply LocalHttp(uint16_t port, const std::string& method, const std::string& path, const std::string& body = "");

}  // namespace test_support
