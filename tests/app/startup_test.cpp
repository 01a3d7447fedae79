// tagwell's start-up as a user meets it: a second instance is refused and
// touches nothing, stale logs beside the program go, the program log gets
// its START and END lines.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>

#include "tests/app/installed_tagwell.h"
#include "tests/support/child_process.h"
#include "tests/support/poll.h"

namespace {

namespace fs = std::filesystem;
using test_support::ChildProcess;

constexpr char kStart[] = "============================START======================================";
constexpr char kEnd[] = "============================END======================================";

size_t Count(const std::string& text, const std::string& what) {
  size_t count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

TEST(Startup, SecondInstanceIsRefusedAndTouchesNothingWhileTheFirstClearedStaleLogs) {
  app_test::InstalledTagwell tagwell;
  const std::string folder = tagwell.m_folder.path();
  std::ofstream(folder + "/service.log") << "old\n";
  std::ofstream(folder + "/tagdepot.log") << "old\n";
  setenv("QT_QPA_PLATFORM", "offscreen", 1);

  // The first runs the login window (offscreen) until SIGTERM.
  ChildProcess first(tagwell.program(), {});
  const auto log = [&] { return tagwell.m_folder.log(); };
  ASSERT_TRUE(test_support::PollUntil([&] { return log().find("initData!") != std::string::npos; })) << first.errors();
  EXPECT_FALSE(fs::exists(folder + "/service.log"));
  EXPECT_FALSE(fs::exists(folder + "/tagdepot.log"));
  EXPECT_EQ(Count(log(), kStart), 1u);

  // A second says so and ends without clearing or logging.
  std::ofstream(folder + "/service.log") << "old\n";
  // (In window mode the text comes in a message box, which waits for a click.)
  const test_support::RunResult second = tagwell.Run({"--headless"});
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(second.err.find("Tagwell is already running."), std::string::npos) << second.err;
  EXPECT_TRUE(fs::exists(folder + "/service.log"));
  EXPECT_EQ(Count(log(), kStart), 1u);

  first.Kill(SIGTERM);
  EXPECT_EQ(first.Wait(30), 0) << first.errors();
  const std::string ended = log();
  EXPECT_EQ(Count(ended, kEnd), 1u);
  EXPECT_LT(ended.find(kStart), ended.find("LoadUserInfo!"));
  EXPECT_LT(ended.find("OnExit!"), ended.find(kEnd));

  // --help runs no bridge: no instance check, nothing cleared.
  const test_support::RunResult help = tagwell.Run({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(fs::exists(folder + "/service.log"));
}

TEST(Startup, ACopyUnderAnotherNameIsNotASecondInstance) {
  app_test::InstalledTagwell tagwell;
  const std::string renamed = tagwell.m_folder.file("tagwell-copy");
  fs::copy_file(tagwell.program(), renamed);
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  ChildProcess first(renamed, {});
  ASSERT_TRUE(test_support::PollUntil([&] { return tagwell.m_folder.log().find("initData!") != std::string::npos; }));
  // Without a remembered user the headless mode ends with 3, past the check.
  const test_support::RunResult second = tagwell.Run({"--headless"});
  EXPECT_EQ(second.status, 3) << second.err;
  first.Kill(SIGTERM);
  EXPECT_EQ(first.Wait(30), 0);
}

TEST(Startup, AnInstanceInAnotherLoginSessionIsNotASecondInstance) {
  app_test::InstalledTagwell tagwell;
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  ChildProcess first(tagwell.program(), {});
  ASSERT_TRUE(test_support::PollUntil([&] { return tagwell.m_folder.log().find("initData!") != std::string::npos; }));
  const std::string ownRuntimeDir = std::getenv("XDG_RUNTIME_DIR");
  const std::string otherRuntimeDir = tagwell.m_folder.file("other-run");
  fs::create_directory(otherRuntimeDir);
  setenv("XDG_RUNTIME_DIR", otherRuntimeDir.c_str(), 1);
  const test_support::RunResult second = tagwell.Run({"--headless"});
  setenv("XDG_RUNTIME_DIR", ownRuntimeDir.c_str(), 1);
  EXPECT_EQ(second.status, 3) << second.err;
  first.Kill(SIGTERM);
  EXPECT_EQ(first.Wait(30), 0);
}

}  // namespace
