// A child process for the tests: the program's standard input, output and
// error are pipes; the child inherits the environment.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace test_support {

class ChildProcess {
 public:
  // Starts `program` with `arguments`. With `asNobody` the child drops to
  // the unprivileged user "nobody" (uid and gid 65534) before it runs.
  ChildProcess(const std::string& program, const std::vector<std::string>& arguments, bool asNobody = false);
  // Kills the child if it still runs.
  ~ChildProcess();

  // The next line of standard output (without the newline); false after
  // `seconds` or at end of output.
  bool ReadLine(std::string* line, int seconds = 10);
  void WriteLine(const std::string& line);
  void CloseInput();
  void Kill(int signal);
  // Waits up to `seconds` for the exit, collecting the rest of the output.
  // The exit status, 128 + signal for a killed child, -1 on time-out.
  int Wait(int seconds = 20);

  const std::string& output() const { return m_out; }  // standard output not yet returned by ReadLine
  const std::string& errors() const { return m_err; }

 private:
  bool Pump(int timeoutMs);

  pid_t m_pid = -1;
  int m_in = -1, m_outFd = -1, m_errFd = -1;
  std::string m_out, m_err;
  int m_status = -1;
};

// Runs a program to its end; the status as Wait gives it.
struct RunResult {
  int status;
  std::string out;
  std::string err;
};
RunResult RunProgram(const std::string& program, const std::vector<std::string>& arguments, bool asNobody = false);

}  // namespace test_support
