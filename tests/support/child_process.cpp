/*
 * Runs a program as a child whose standard input, output and error are pipes to this process. The
 * constructor forks and execs. Pump polls the two read ends and appends whatever arrives to m_out
 * and m_err. ReadLine and Wait call Pump in short slices until a line arrives, the child exits or
 * their deadline passes. Wait reaps the child and records m_status, which tells the destructor not
 * to kill it.
 */
#include "tests/support/child_process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

extern char** environ;

namespace test_support {

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& arguments, bool asNobody) {
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return;
  std::vector<std::string> args = {program};
  args.insert(args.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  m_pid = fork();
  if (m_pid == 0) {
    // Only async-signal-safe calls from here to exec.
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    // Groups and the group id are changed first, because after setuid the process could no longer
    // change them. Exit code 126 marks a failed drop and 127 a failed exec.
    if (asNobody && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) _exit(126);
    execve(argv[0], argv.data(), environ);
    _exit(127);
  }
  // The parent closes the child's ends so that its reads see end of output once the child exits.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  m_in = in[1];
  m_outFd = out[0];
  m_errFd = err[0];
}

ChildProcess::~ChildProcess() {
  if (m_pid > 0 && m_status == -1) {
    kill(m_pid, SIGKILL);
    waitpid(m_pid, nullptr, 0);
  }
  for (int fd : {m_in, m_outFd, m_errFd}) {
    if (fd >= 0) close(fd);
  }
}

// Reads what is available within `timeoutMs`; false when both outputs ended.
bool ChildProcess::Pump(int timeoutMs) {
  pollfd fds[2] = {{m_outFd, POLLIN, 0}, {m_errFd, POLLIN, 0}};
  if (m_outFd < 0 && m_errFd < 0) return false;
  int ready = poll(fds, 2, timeoutMs);
  if (ready <= 0) return true;
  char buffer[4096];
  int* fdsOwned[2] = {&m_outFd, &m_errFd};
  std::string* sinks[2] = {&m_out, &m_err};
  for (int i = 0; i < 2; ++i) {
    if (fds[i].fd < 0 || fds[i].revents == 0) continue;
    ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
    if (n > 0) {
      sinks[i]->append(buffer, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      close(*fdsOwned[i]);
      *fdsOwned[i] = -1;
    }
  }
  return true;
}

bool ChildProcess::ReadLine(std::string* line, int seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    size_t newline = m_out.find('\n');
    if (newline != std::string::npos) {
      *line = m_out.substr(0, newline);
      m_out.erase(0, newline + 1);
      return true;
    }
    if (m_outFd < 0 || std::chrono::steady_clock::now() >= deadline) return false;
    Pump(50);
  }
}

void ChildProcess::WriteLine(const std::string& line) {
  std::string text = line + "\n";
  if (m_in >= 0 && write(m_in, text.data(), text.size()) < 0) CloseInput();
}

void ChildProcess::CloseInput() {
  if (m_in >= 0) close(m_in);
  m_in = -1;
}

void ChildProcess::Kill(int signal) {
  if (m_pid > 0) kill(m_pid, signal);
}

int ChildProcess::Wait(int seconds) {
  if (m_status != -1) return m_status;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    int raw;
    pid_t done = waitpid(m_pid, &raw, WNOHANG);
    if (done == m_pid) {
      // After reaping, this drains what the pipes still hold until both ends report end of output.
      while (Pump(100)) {
        if (m_outFd < 0 && m_errFd < 0) break;
      }
      // A child killed by SIGKILL (9) gives 137.
      m_status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
      return m_status;
    }
    // Reading while waiting keeps a child that writes a lot from blocking on a full pipe.
    Pump(20);
  }
  return -1;
}

RunResult RunProgram(const std::string& program, const std::vector<std::string>& arguments, bool asNobody) {
  ChildProcess child(program, arguments, asNobody);
  // Closing input first lets a child that reads standard input see its end and finish.
  child.CloseInput();
  int status = child.Wait();
  return RunResult{status, child.output(), child.errors()};
}

}  // namespace test_support
