/*
 * Runs a program as a child process with standard input, output and error on pipes, so a test can
 * feed it lines, collect what it prints and read its exit status. The constructor forks and execs.
 * Pump moves whatever output is ready into the out_ and err_ strings, and ReadLine and Wait call
 * Pump repeatedly until a line or an exit appears. Wait stores the status once, so the destructor
 * kills and reaps only a child that was never waited for. RunProgram closes input first, then
 * waits and returns the status with both outputs.
 */
#include "child_process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

extern char** environ;

namespace opctest {

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& arguments, bool asNobody) {
  int in[2], out[2], err[2];
  // Every pipe end is close-on-exec, so the parent's ends vanish from the child at execve. The
  // dup2 copies onto 0, 1 and 2 do not carry the flag, so they survive the exec.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return;
  std::vector<std::string> args = {program};
  args.insert(args.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  // argv points into args, which must stay alive until execve. argv[0] is also the file executed,
  // and execve does not search PATH, so program must be a path.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    // Only async-signal-safe calls from here to exec.
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    // Supplementary groups and the gid are dropped before the uid, because after setuid the
    // process can no longer change them. Exit 126 marks a failed switch and 127 a failed exec.
    if (asNobody && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) _exit(126);
    execve(argv[0], argv.data(), environ);
    _exit(127);
  }
  // The child's ends are closed here, so reads on outFd_ and errFd_ see end of file once the child
  // and its descendants exit.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  in_ = in[1];
  outFd_ = out[0];
  errFd_ = err[0];
}

ChildProcess::~ChildProcess() {
  // status_ stays -1 until Wait reaps the child.
  if (pid_ > 0 && status_ == -1) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  for (int fd : {in_, outFd_, errFd_}) {
    if (fd >= 0) close(fd);
  }
}

// Reads what is available within `timeoutMs`; false when both outputs ended.
bool ChildProcess::Pump(int timeoutMs) {
  pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
  // Closed streams hold -1, and poll skips negative descriptors. Once both streams are closed,
  // false ends the caller's loop.
  if (outFd_ < 0 && errFd_ < 0) return false;
  int ready = poll(fds, 2, timeoutMs);
  // A timeout or a poll error still returns true, since output may still come.
  if (ready <= 0) return true;
  char buffer[4096];
  int* fdsOwned[2] = {&outFd_, &errFd_};
  std::string* sinks[2] = {&out_, &err_};
  for (int i = 0; i < 2; ++i) {
    if (fds[i].fd < 0 || fds[i].revents == 0) continue;
    ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
    if (n > 0) {
      sinks[i]->append(buffer, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      // End of file, or a read error other than EINTR, closes that stream for good.
      close(*fdsOwned[i]);
      *fdsOwned[i] = -1;
    }
  }
  return true;
}

bool ChildProcess::ReadLine(std::string* line, int seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    size_t newline = out_.find('\n');
    if (newline != std::string::npos) {
      *line = out_.substr(0, newline);
      out_.erase(0, newline + 1);
      return true;
    }
    // A partial last line with no newline stays in out_ and is never returned.
    if (outFd_ < 0 || std::chrono::steady_clock::now() >= deadline) return false;
    Pump(50);
  }
}

void ChildProcess::WriteLine(const std::string& line) {
  std::string text = line + "\n";
  // A failed write closes our end, so later WriteLine calls write nothing.
  if (in_ >= 0 && write(in_, text.data(), text.size()) < 0) CloseInput();
}

void ChildProcess::CloseInput() {
  if (in_ >= 0) close(in_);
  in_ = -1;
}

void ChildProcess::Kill(int signal) {
  if (pid_ > 0) kill(pid_, signal);
}

int ChildProcess::Wait(int seconds) {
  if (status_ != -1) return status_;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    int raw;
    pid_t done = waitpid(pid_, &raw, WNOHANG);
    if (done == pid_) {
      // Output still in the pipes after the exit is drained until both streams end, so output()
      // holds everything.
      while (Pump(100)) {
        if (outFd_ < 0 && errFd_ < 0) break;
      }
      // A death by signal maps to 128 plus the signal number; SIGKILL (9) gives 137.
      status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
      return status_;
    }
    Pump(20);
  }
  // -1 means the child was still running at the deadline. It is not killed here.
  return -1;
}

RunResult RunProgram(const std::string& program, const std::vector<std::string>& arguments, bool asNobody) {
  ChildProcess child(program, arguments, asNobody);
  // With input closed, a child that reads stdin sees end of file instead of blocking forever.
  child.CloseInput();
  int status = child.Wait();
  return RunResult{status, child.output(), child.errors()};
}

}  // namespace opctest
