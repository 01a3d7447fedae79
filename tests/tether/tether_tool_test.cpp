// The tether command-line tool against device-sim.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>

#include "tests/tether/device_fixture.h"
#include "tools/tether/progress_bar.h"

namespace tethertest {
namespace {

// The tool's exit status, or -1 if it did not exit normally, plus all of its standard output.
struct ToolRun {
  int status;
  std::string out;
};

ToolRun Tether(const std::string& arguments) {
  // stderr is discarded, so out holds only what the tool prints on stdout.
  const std::string command = test_support::BinPath("tether") + " " + arguments + " 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  ToolRun run{-1, ""};
  if (pipe == nullptr) return run;
  char buffer[4096];
  size_t got = 0;
  while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) run.out.append(buffer, got);
  const int status = pclose(pipe);
  // pclose returns a wait status. Only a normal exit is turned into its exit code.
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

TEST(TetherTool, VersionCmdPushAndPull) {
  DeviceSim sim;
  const std::string address = "127.0.0.1:" + std::to_string(sim.port());
  ToolRun run = Tether("version " + address);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "V2.1\n");
  run = Tether("--json cmd " + address + " 'echo hi'");
  EXPECT_EQ(run.status, 0);
  // --json prints one line holding an object with the command, ok, code and reply.
  EXPECT_EQ(run.out, "{\"command\":\"cmd\",\"ok\":true,\"code\":0,\"reply\":\"hi\"}\n");

  const std::string content = RandomBytes(70000, 4);
  const std::string local = sim.dir().write("a.bin", content);
  EXPECT_EQ(Tether("push " + address + " " + local + " /files/a.bin").status, 0);
  EXPECT_EQ(ReadFile(sim.devicePath("/files/a.bin")), content);
  const std::string back = sim.dir().file("b.bin");
  EXPECT_EQ(Tether("pull " + address + " /files/a.bin " + back).status, 0);
  EXPECT_EQ(ReadFile(back), content);

  run = Tether("--json pull " + address + " /files/none.bin " + back);
  // A pull of a missing file exits with 2 and reports ok as false.
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.out.find("\"ok\":false"), std::string::npos);
}

TEST(TetherTool, UsageErrorsAndUnreachableDevices) {
  // Missing, unknown or badly formed arguments exit with 64, while --help exits with 0.
  EXPECT_EQ(Tether("").status, 64);
  EXPECT_EQ(Tether("push 127.0.0.1:5000 only-one").status, 64);
  EXPECT_EQ(Tether("fly 127.0.0.1:5000").status, 64);
  EXPECT_EQ(Tether("version 127.0.0.1").status, 64);
  EXPECT_EQ(Tether("--bogus version 127.0.0.1:5000").status, 64);
  EXPECT_EQ(Tether("--help").status, 0);
  // The library refuses the connection with -2: exit status 2.
  EXPECT_EQ(Tether("version 127.0.0.1:1").status, 2);
  // A malformed address also fails in the library and exits with 2.
  EXPECT_EQ(Tether("version 10.0.0:5000").status, 2);
}

TEST(TetherTool, ProgressBarRendering) {
  // With width 4, a zero total shows 0%. Sizes are shown in units of 1000000 bytes, and a count
  // past the total is shown as the total at 100%.
  EXPECT_EQ(tethertool::RenderProgress(0, 0, 4), "[....]   0%  0.0 MB / 0.0 MB");
  EXPECT_EQ(tethertool::RenderProgress(500000, 1000000, 4), "[##..]  50%  0.5 MB / 1.0 MB");
  EXPECT_EQ(tethertool::RenderProgress(2000000, 1000000, 4), "[####] 100%  1.0 MB / 1.0 MB");
}

}  // namespace
}  // namespace tethertest
