// A program folder holding a copy of tagwell, libtagdepot.so and lang/, so a
// test runs the program as a user does, with files of its own.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/app/bridge_fixture.h"
#include "tests/support/child_process.h"
#include "tests/support/tool_process.h"

namespace app_test {

// A program folder holding tagwell, libtagdepot.so and lang/.
class InstalledTagwell {
 public:
  InstalledTagwell() {
    std::filesystem::copy_file(test_support::BinPath("tagwell"), m_folder.file("tagwell"));
    std::filesystem::copy(test_support::BinPath("lang"), m_folder.file("lang"),
                          std::filesystem::copy_options::recursive);
    setenv("LANG", "en_US.UTF-8", 1);
  }
  std::string program() const { return m_folder.file("tagwell"); }
  // Points the program at the simulator through sevconf.ini.
  void UseServer(const std::string& url) const {
    std::ofstream(m_folder.file("sevconf.ini")) << "[SERVER]\nSERVER_URL=" << url << "\n";
  }
  test_support::RunResult Run(const std::vector<std::string>& args, const std::string& input = "") const {
    test_support::ChildProcess child(program(), args);
    if (!input.empty()) child.WriteLine(input);
    child.CloseInput();
    test_support::RunResult result;
    result.status = child.Wait(60);
    result.out = child.output();
    result.err = child.errors();
    return result;
  }
  app_test::BridgeFolder m_folder;  // sets the XDG folders too
};

}  // namespace app_test
