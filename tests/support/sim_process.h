// platform-sim as a child process on loopback, serving a small catalogue
// (boxes 3, 8 and 15; points 5, 6 and 7 in box 3), with its control API: for
// the channel tests and the channel benchmark.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"
#include "tests/support/tool_process.h"

namespace test_support {

class SimProcess {
 public:
  // Starts platform-sim with the catalogue and `args`. Throws
  // std::runtime_error when it does not start.
  explicit SimProcess(const std::vector<std::string>& args = {});

  std::string baseUrl() const { return m_process->baseUrl(); }

  // One control request; the HTTP status (0 when none came) and the body.
  int Get(const std::string& path, std::string& reply) const;
  int Post(const std::string& path, const std::string& body, std::string& reply) const;
  // The same, failing the calling test on anything but 200.
  std::string GetOk(const std::string& path) const;
  std::string PostOk(const std::string& path, const std::string& body = "{}") const;

 private:
  TempDir m_dir;
  std::unique_ptr<ToolProcess> m_process;
};

}  // namespace test_support
