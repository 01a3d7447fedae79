/*
 * Runs the OPC UA gateway as a forked child configured from section UA of sevconf.ini, and takes
 * it down again. StartIfEnabled first stops any child it already tracks, so m_pid names at most
 * one gateway. An exec failure comes back through a close-on-exec pipe. Stop escalates from
 * SIGTERM to SIGKILL and reaps the child through Reaped, so no zombie remains.
 */
#include "app/ua_gateway.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "cbl/process_log.h"
#include "platform/ini/ini_file.h"

namespace app {
namespace {

constexpr auto kStopWait = std::chrono::seconds(5);

// Waits up to `limit` for the child; true once it has been reaped.
bool Reaped(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t done = waitpid(pid, &status, WNOHANG);
    // An error, such as there being no child with that pid, counts as reaped, so Stop never keeps
    // polling for a child that is already gone.
    if (done == pid || done < 0) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

bool UaGateway::StartIfEnabled(const std::string& folder) {
  const std::string config = folder + "/sevconf.ini";
  if (platform::ini::ReadProfileInt(config, "UA", "ENABLE", 0) != 1) return true;
  Stop();
  std::vector<std::string> args{folder + "/" + kUaGatewayFile};
  const std::string listen = platform::ini::ReadProfileString(config, "UA", "LISTEN").value_or("");
  const std::string users = platform::ini::ReadProfileString(config, "UA", "USERS").value_or("");
  if (!listen.empty()) args.insert(args.end(), {"--listen", listen});
  if (!users.empty()) args.insert(args.end(), {"--users", users});
  std::vector<char*> argv;
  // argv points into the strings of args, which must stay alive and unmodified until execv.
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  // Tells the parent why exec failed; closed unread when it succeeds.
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    cbl::WriteLog(2, "%s", "tagwell-ua start Faild!");
    return false;
  }
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    close(report[0]);
    // The gateway must not outlive us, and it needs the stop signals this
    // process blocks for its own loop.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The death signal set by prctl only covers a parent that dies after the call. If the parent
    // already died, getppid differs and the child quits instead of running unsupervised.
    if (getppid() != parent) _exit(127);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execv(argv[0], argv.data());
    const int error = errno;
    (void)!write(report[1], &error, sizeof error);
    _exit(127);
  }
  // The parent's copy of the write end must be closed first. Otherwise read would never see end of
  // file after a successful exec and would block.
  close(report[1]);
  int execError = 0;
  // A successful exec closes the write end unwritten, so read returns 0 and execFailed stays
  // false; only a written errno gives a full read.
  const bool execFailed = pid > 0 && read(report[0], &execError, sizeof execError) == sizeof execError;
  close(report[0]);
  if (pid < 0 || execFailed) {
    // Reaps the child that wrote its errno and exited with 127, so it does not linger as a zombie.
    if (execFailed) waitpid(pid, nullptr, 0);
    cbl::WriteLog(2, "tagwell-ua start Faild! %s %s", args[0].c_str(), execFailed ? std::strerror(execError) : "");
    return false;
  }
  m_pid = pid;
  cbl::WriteLog(0, "tagwell-ua started pid:%d %s", static_cast<int>(pid), args[0].c_str());
  return true;
}

void UaGateway::Stop() {
  if (m_pid <= 0) return;
  kill(m_pid, SIGTERM);
  if (!Reaped(m_pid, kStopWait)) {
    kill(m_pid, SIGKILL);
    Reaped(m_pid, std::chrono::milliseconds(kStopWait));
  }
  cbl::WriteLog(0, "tagwell-ua stopped pid:%d", static_cast<int>(m_pid));
  m_pid = -1;
}

}  // namespace app
