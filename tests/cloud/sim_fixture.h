// A platform-sim child process serving a catalogue written for the test,
// with the process log redirected into the test's temporary folder.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cbl/process_log.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tool_process.h"
#include "tools/platform-sim/sim_catalog.h"

namespace cloud_test {

// A catalogue with one user per type, "u1" (type 1), "u2" (type 2), "u3"
// (type 3, utype sent as a string), "u4" (type 4) and "a&b" (type 1),
// password "pw".
platform_sim::SimCatalog UsersOnly();

// A box whose groups have the given numbers of points; point ids run from
// `firstMonitorId`, group ids from `firstGroupId`.
platform_sim::SimBox MakeBox(int32_t boxId, int32_t firstGroupId, const std::vector<int>& pointsPerGroup,
                             int32_t firstMonitorId);

class SimFixture : public ::testing::Test {
 protected:
  void TearDown() override;

  // Writes the catalogue, starts the simulator on it and points the process
  // log at the temporary folder.
  void startSim(const platform_sim::SimCatalog& catalog);
  void startSimWithFile(const std::string& catalogPath);

  std::wstring serverUrl() const;
  // Adds a fault through the control API; the test fails if it is refused.
  void addFault(const std::string& faultJson);
  // The API requests the simulator received, as parsed JSON text per request.
  struct Seen {
    std::string path;
    std::vector<std::pair<std::string, std::string>> params;
    std::string common;  // the "common" header as received
    bool signatureOk = false;
    int code = 0;
    std::string param(const std::string& name) const;
    bool has(const std::string& name) const;
  };
  std::vector<Seen> requests();
  void clearRequests();
  // Lines of the process log, without their tags and time stamps.
  std::vector<std::string> logMessages();

  test_support::TempDir m_dir;
  std::unique_ptr<test_support::ToolProcess> m_sim;
};

}  // namespace cloud_test
