// Crash reports from a child that really faults: the report names the
// signal, holds a backtrace and the last lines of the program log.
#include "platform/crashrpt/crashrpt.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/temp_dir.h"

namespace {

namespace crashrpt = platform::crashrpt;
namespace fs = std::filesystem;

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A write to a page without access rights: a real SIGSEGV, not raise().
[[noreturn]] void FaultOnProtectedPage() {
  // The page is mapped with no access rights, so the write that follows faults with SIGSEGV inside
  // the child.
  void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  *static_cast<volatile int*>(page) = 1;
  // Reached only if the write did not fault; the parent then sees exit status 99 instead of a
  // signal.
  _exit(99);
}

TEST(CrashReport, SegmentationFaultInAChildLeavesAReportWithSignalBacktraceAndLastLogLines) {
  test_support::TempDir dir("crashrpt");
  std::string log;
  // Four hundred lines, numbered 0 to 399, so only the end of the log can appear in the report.
  for (int i = 0; i < 400; ++i) log += "[INFO] line " + std::to_string(i) + "\n";  // longer than the tail
  const std::string logFile = dir.write("service.log", log);
  const std::string folder = dir.file("abnormal");

  // Forked so the crash ends only the child, and this process survives to read the report.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Install returns nonzero on failure, and _exit(98) makes that visible as an exit status.
    // _exit also skips the atexit handlers and stdio buffers copied from the parent.
    if (crashrpt::Install({"Tagwell", "V7.0.0", folder, logFile}) != 0) _exit(98);
    FaultOnProtectedPage();
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // The handler writes the report, but the child must still die of the original signal rather than
  // exit normally.
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);

  std::vector<fs::path> reports;
  for (const auto& entry : fs::directory_iterator(folder)) reports.push_back(entry.path());
  ASSERT_EQ(reports.size(), 1u);
  // The report's file name carries the pid of the crashed process.
  EXPECT_NE(reports[0].filename().string().find(std::to_string(child)), std::string::npos);
  const std::string report = ReadAll(reports[0]);
  EXPECT_NE(report.find("program: Tagwell V7.0.0\n"), std::string::npos) << report;
  EXPECT_NE(report.find("signal: 11 (SIGSEGV)\n"), std::string::npos) << report;
  EXPECT_NE(report.find("address: 0x"), std::string::npos) << report;
  const size_t backtrace = report.find("backtrace:\n");
  // "last log lines:\n" is 16 characters long, the offset used below to reach the first tail line.
  const size_t tail = report.find("last log lines:\n");
  ASSERT_NE(backtrace, std::string::npos);
  ASSERT_NE(tail, std::string::npos);
  // The gap between the two headers must hold some frame text, not just the header itself.
  EXPECT_GT(tail - backtrace, 40u) << "no frames: " << report;
  // The report ends with the final log line, number 399.
  EXPECT_TRUE(report.ends_with("[INFO] line 399\n")) << report.substr(tail);
  // The tail starts at a whole line, not in the middle of one.
  EXPECT_EQ(report.compare(tail + 16, 7, "[INFO] "), 0) << report.substr(tail, 80);
}

TEST(CrashReport, CallbackReturningZeroSkipsTheReport) {
  test_support::TempDir dir("crashrpt");
  const std::string folder = dir.file("abnormal");
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The callback returns zero for SIGSEGV, which stops the report from being written. The child
    // is still killed by the signal.
    crashrpt::SetCrashCallback([](const crashrpt::CrashInfo& info, void*) { return info.signal == SIGSEGV ? 0 : 1; },
                               nullptr);
    // An empty log path is accepted by Install.
    if (crashrpt::Install({"Tagwell", "V7.0.0", folder, ""}) != 0) _exit(98);
    FaultOnProtectedPage();
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
  // fs::is_empty throws if the folder is missing, so this also requires Install to have created
  // it.
  EXPECT_TRUE(fs::is_empty(folder));
}

TEST(CrashReport, InstallRefusesAnUnusableFolderAndSaysWhy) {
  test_support::TempDir dir("crashrpt");
  const std::string notAFolder = dir.write("abnormal", "a file");
  // A regular file at the report path is refused, and LastErrorMessage names that path.
  EXPECT_NE(crashrpt::Install({"Tagwell", "V7.0.0", notAFolder, ""}), 0);
  EXPECT_NE(crashrpt::LastErrorMessage().find(notAFolder), std::string::npos) << crashrpt::LastErrorMessage();
  EXPECT_NE(crashrpt::Install({"Tagwell", "V7.0.0", "", ""}), 0);
  EXPECT_NE(crashrpt::Uninstall(), 0);  // nothing was installed

  // A successful Install clears the message left by the failures above.
  EXPECT_EQ(crashrpt::Install({"Tagwell", "V7.0.0", dir.file("reports"), ""}), 0);
  EXPECT_TRUE(crashrpt::LastErrorMessage().empty());
  // A second Install while one is active is refused; the Uninstall that follows succeeds.
  EXPECT_NE(crashrpt::Install({"Tagwell", "V7.0.0", dir.file("reports"), ""}), 0);  // twice
  EXPECT_EQ(crashrpt::Uninstall(), 0);
}

}  // namespace
