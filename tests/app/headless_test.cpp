// tagwell's command line as a user runs it: a copy of the program, its
// library and language files in a folder of their own, platform-sim with the
// demo catalogue, opcda as the OPC client.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "tests/app/bridge_fixture.h"
#include "tests/app/installed_tagwell.h"
#include "tests/support/child_process.h"
#include "tests/support/poll.h"

namespace {

namespace fs = std::filesystem;
using test_support::ChildProcess;
using test_support::RunResult;
using Installed = app_test::InstalledTagwell;

// Whether any process still runs `program`.
bool ProcessRuns(const std::string& program) {
  // Compares each /proc entry's exe link with the path. An entry that is not a process or cannot
  // be read makes read_symlink return an empty path, which never matches.
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::error_code ignored;
    if (fs::read_symlink(entry.path() / "exe", ignored) == program) return true;
  }
  return false;
}

TEST(Headless, HelpUsageAndRefusedNames) {
  Installed tagwell;
  const RunResult help = tagwell.Run({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("--headless"), std::string::npos);
  EXPECT_NE(help.out.find("--remember"), std::string::npos);
  // Exits with 64 for an unknown option, for --remember with no name, and for --user demo on its
  // own.
  EXPECT_EQ(tagwell.Run({"--frobnicate"}).status, 64);
  EXPECT_EQ(tagwell.Run({"--remember"}).status, 64);
  EXPECT_EQ(tagwell.Run({"--user", "demo"}).status, 64);

  struct Case {
    const char* name;
    const char* password;
    int status;
    const char* says;
  };
  const Case cases[] = {
      {"two words", "pw", 2, "A user name is 1 to 20 letters"},
      {"abcdefghijklmnopqrstu", "pw", 2, "A user name is 1 to 20 letters"},
      {"   ", "pw", 2, "Please enter a user name."},
      {"demo", "", 2, "Please enter a password."},
      {"demo", "   ", 2, "Please enter a password."},
  };
  for (const Case& c : cases) {
    // The password goes to the child's standard input, and the input is then closed.
    const RunResult run = tagwell.Run({"--remember", c.name}, c.password);
    EXPECT_EQ(run.status, c.status) << c.name;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << c.name << ": " << run.err;
  }
  // Nothing was remembered: the headless mode has no one to run.
  const RunResult nobody = tagwell.Run({"--headless"});
  // Status 3, with a hint naming the remember command, when no user is stored.
  EXPECT_EQ(nobody.status, 3);
  EXPECT_NE(nobody.err.find("tagwell --remember USER"), std::string::npos) << nobody.err;
}

TEST(Headless, RememberThenServeUntilSigterm) {
  Installed tagwell;
  app_test::DemoSim sim;
  tagwell.UseServer(sim.baseUrl());
  // Blanks around the name are trimmed: " demo " is remembered as demo.
  const RunResult remembered = tagwell.Run({"--remember", " demo "}, "demo123");
  ASSERT_EQ(remembered.status, 0) << remembered.err;
  EXPECT_NE(remembered.out.find("Remembered demo"), std::string::npos);

  ChildProcess bridge(tagwell.program(), {"--headless"});
  std::string line;
  std::vector<std::string> lines;
  // Collects lines until the serving line, or until ReadLine fails.
  while (bridge.ReadLine(&line, 60)) {
    lines.push_back(line);
    if (line == "serving") break;
  }
  ASSERT_FALSE(lines.empty());
  ASSERT_EQ(lines.back(), "serving") << bridge.errors();
  // The first two lines are the statuses 0 and 1, each followed by its text.
  EXPECT_EQ(lines[0].rfind("status 0 SERVICE_LOGIN_SUCCESS: ", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1].rfind("status 1 SERVICE_HANDLE_SUCCESS: ", 0), 0u) << lines[1];

  // An OPC client in another process reads the demo catalogue.
  EXPECT_EQ(app_test::BrowseItems().size(), 504u);
  // A box's state item from the demo catalogue can be read.
  EXPECT_EQ(app_test::Opcda({"read", "Pump station north_状态"}).status, 0);

  // Taken before the stop; after a clean exit no .sock file may remain in it.
  const std::string socketFolder = tagwell.m_folder.file("run/opc");
  bridge.Kill(SIGTERM);
  EXPECT_EQ(bridge.Wait(30), 0) << bridge.errors();
  // After SIGTERM, no process still runs this copy of the program.
  EXPECT_FALSE(ProcessRuns(tagwell.program()));
  for (const auto& entry : fs::directory_iterator(socketFolder)) {
    EXPECT_NE(entry.path().extension(), ".sock") << entry.path();
  }
  // opcda status exits with 2 once no server is there.
  EXPECT_EQ(app_test::Opcda({"status"}).status, 2);
  const std::string log = tagwell.m_folder.log();
  EXPECT_NE(log.find("] ExitHandle success!\n"), std::string::npos);
  EXPECT_NE(log.find("END====="), std::string::npos);
}

TEST(Headless, FailedLoginIsRetriedWithGrowingPauses) {
  Installed tagwell;
  app_test::DemoSim sim;
  tagwell.UseServer(sim.baseUrl());
  ASSERT_EQ(tagwell.Run({"--remember", "demo"}, "demo123").status, 0);
  // The simulator answers the box fetch with a 500 HTML page twice and then normally, so the third
  // attempt succeeds.
  sim.Post("/sim/faults", R"({"path":"/box-data/api/hv-data/boxs","kind":"html500","count":2})");

  ChildProcess bridge(tagwell.program(), {"--headless", "--user", "demo"});
  std::string line;
  std::vector<std::string> retries;
  bool serving = false;
  while (bridge.ReadLine(&line, 30)) {
    if (line.rfind("retry in ", 0) == 0) retries.push_back(line);
    if (line == "serving") {
      serving = true;
      break;
    }
  }
  EXPECT_TRUE(serving) << bridge.errors();
  // Two failures give the pauses for 0 and 1 earlier failures, 1 s and 2 s.
  EXPECT_EQ(retries, (std::vector<std::string>{"retry in 1 s", "retry in 2 s"}));
  // SIGINT also ends the headless mode with status 0.
  bridge.Kill(SIGINT);
  EXPECT_EQ(bridge.Wait(30), 0);
}

}  // namespace
