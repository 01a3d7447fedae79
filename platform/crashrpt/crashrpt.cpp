/*
 * Installs one sigaction handler on an alternate stack for the five fatal signals, keeping
 * everything the handler needs in the fixed-size global g_state that Install fills. On a signal,
 * OnFatalSignal builds a report path and lets the optional callback decide whether to report. If
 * so, it writes the report through write-based helpers, adding a copy of the log tail. It then
 * restores the default action and re-raises the signal. Uninstall restores the handlers saved in
 * g_state.previous, and Install and Uninstall leave their error text in a mutex-guarded string for
 * LastErrorMessage.
 */
#include "platform/crashrpt/crashrpt.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace platform::crashrpt {
namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr size_t kSignalCount = sizeof(kSignals) / sizeof(kSignals[0]);
constexpr size_t kMaxText = 1024;  // folder, log path, name and version
constexpr off_t kLogTailBytes = 4096;
constexpr size_t kAltStackSize = 64 * 1024;

// Everything the handler reads, fixed-size so it needs no allocation.
struct State {
  bool installed = false;
  char appName[128] = {};
  char appVersion[64] = {};
  char folder[kMaxText] = {};
  char logFile[kMaxText] = {};
  CrashCallback callback = nullptr;
  void* userData = nullptr;
  // The handlers in place before Install, one per entry of kSignals and in the same order,
  // restored by Uninstall.
  struct sigaction previous[kSignalCount] = {};
};
State g_state;
std::mutex g_lastErrorMutex;
std::string g_lastError;
// Static, so the alternate signal stack exists before any crash and needs no allocation.
char g_altStack[kAltStackSize];

void SetLastError(std::string text) {
  std::lock_guard<std::mutex> lock(g_lastErrorMutex);
  g_lastError = std::move(text);
}

// False when the text and its terminating zero do not fit, such as a 128-character name for the
// 128-byte appName. Also false when the text holds a zero byte, which would cut it short in the
// handler. An empty text is accepted.
bool CopyText(char* to, size_t size, const std::string& from) {
  if (from.size() >= size || from.find('\0') != std::string::npos) return false;
  std::memcpy(to, from.c_str(), from.size() + 1);
  return true;
}

// Async-signal-safe output helpers.
void Put(int fd, const char* text) {
  // Partial writes are retried. A failed or zero-byte write drops the rest silently, since the
  // handler cannot report it.
  size_t left = std::strlen(text);
  while (left > 0) {
    const ssize_t n = write(fd, text, left);
    if (n <= 0) return;
    text += n;
    left -= static_cast<size_t>(n);
  }
}

// Digits are built backwards from the end of the buffer, so 255 in base 16 prints "0xff". Only
// bases up to 16 have digits.
void PutNumber(int fd, unsigned long long value, unsigned base = 10) {
  char digits[32];
  size_t at = sizeof(digits) - 1;
  digits[at] = '\0';
  do {
    digits[--at] = "0123456789abcdef"[value % base];
    value /= base;
  } while (value != 0 && at > 0);
  if (base == 16) Put(fd, "0x");
  Put(fd, digits + at);
}

const char* SignalName(int sig) {
  switch (sig) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGBUS:
      return "SIGBUS";
    case SIGFPE:
      return "SIGFPE";
    case SIGILL:
      return "SIGILL";
    case SIGABRT:
      return "SIGABRT";
    default:
      return "signal";
  }
}

// "<folder>/crash-<seconds>-<pid>.txt" without snprintf.
void ReportPath(char* path, size_t size, time_t now) {
  char number[32];
  // Each append is capped at the room left before the terminating zero, so a long folder truncates
  // the path rather than overflowing it.
  auto append = [&](const char* text) { strncat(path, text, size - std::strlen(path) - 1); };
  auto appendNumber = [&](unsigned long long value) {
    size_t at = sizeof(number) - 1;
    number[at] = '\0';
    do {
      number[--at] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0 && at > 0);
    append(number + at);
  };
  path[0] = '\0';
  append(g_state.folder);
  append("/crash-");
  appendNumber(static_cast<unsigned long long>(now));
  append("-");
  appendNumber(static_cast<unsigned long long>(getpid()));
  append(".txt");
}

void CopyLogTail(int fd) {
  // An empty log path puts nothing into the report, and a log that cannot be opened leaves a note
  // instead.
  if (g_state.logFile[0] == '\0') return;
  const int log = open(g_state.logFile, O_RDONLY | O_CLOEXEC);
  if (log < 0) {
    Put(fd, "(no program log)\n");
    return;
  }
  const off_t end = lseek(log, 0, SEEK_END);
  // At most the last kLogTailBytes are read, and a shorter log is read from its start.
  off_t start = end > kLogTailBytes ? end - kLogTailBytes : 0;
  lseek(log, start, SEEK_SET);
  char buffer[kLogTailBytes];
  ssize_t got = read(log, buffer, sizeof(buffer));
  close(log);
  if (got <= 0) return;
  // Start at a line boundary when the tail cut one.
  ssize_t from = 0;
  // Drops the partial first line up to and including its newline. A tail with no newline at all
  // writes nothing.
  if (start > 0) {
    while (from < got && buffer[from] != '\n') ++from;
    if (from < got) ++from;
  }
  while (from < got) {
    const ssize_t n = write(fd, buffer + from, static_cast<size_t>(got - from));
    if (n <= 0) break;
    from += n;
  }
}

void OnFatalSignal(int sig, siginfo_t* info, void*) {
  char path[kMaxText + 64];
  ReportPath(path, sizeof(path), time(nullptr));
  CrashInfo crash{sig, info != nullptr ? info->si_addr : nullptr, path};
  // The report is written when no callback is set or when it returns non-zero.
  const bool report = g_state.callback == nullptr || g_state.callback(crash, g_state.userData) != 0;
  if (report) {
    // O_EXCL makes the open fail rather than overwrite a file with the same second and pid, and
    // then no report is written.
    const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      Put(fd, "program: ");
      Put(fd, g_state.appName);
      Put(fd, " ");
      Put(fd, g_state.appVersion);
      Put(fd, "\nsignal: ");
      PutNumber(fd, static_cast<unsigned>(sig));
      Put(fd, " (");
      Put(fd, SignalName(sig));
      Put(fd, ")\naddress: ");
      PutNumber(fd, reinterpret_cast<uintptr_t>(crash.address), 16);
      Put(fd, "\ntime: ");
      PutNumber(fd, static_cast<unsigned long long>(time(nullptr)));
      Put(fd, "\npid: ");
      PutNumber(fd, static_cast<unsigned long long>(getpid()));
      Put(fd, "\nbacktrace:\n");
      void* frames[64];
      const int depth = backtrace(frames, 64);
      backtrace_symbols_fd(frames, depth, fd);
      Put(fd, "last log lines:\n");
      CopyLogTail(fd);
      close(fd);
    }
  }
  // Back to the default action, then let the signal end the process.
  signal(sig, SIG_DFL);
  // Because SA_NODEFER is not set, sig is blocked while the handler runs. The raised signal stays
  // pending until the handler returns and then takes the default action.
  raise(sig);
}

}  // namespace

int Install(const InstallInfo& info) {
  if (g_state.installed) {
    SetLastError("crash reporting is already installed");
    return 1;
  }
  // Checks fill a local State, so a failed Install leaves g_state and the handlers as they were.
  State fresh;
  // Each text must fit its field. The folder must also be non-empty, while an empty log path is
  // allowed.
  if (!CopyText(fresh.appName, sizeof(fresh.appName), info.appName) ||
      !CopyText(fresh.appVersion, sizeof(fresh.appVersion), info.appVersion) ||
      !CopyText(fresh.folder, sizeof(fresh.folder), info.reportFolder) ||
      !CopyText(fresh.logFile, sizeof(fresh.logFile), info.logFile) || info.reportFolder.empty()) {
    SetLastError("crash reporting: a name, version or path is empty or too long");
    return 1;
  }
  // Only the last path component is created. An existing entry passes here and is checked by the
  // stat below.
  if (mkdir(fresh.folder, 0700) != 0 && errno != EEXIST) {
    SetLastError(std::string("crash reporting: cannot create ") + fresh.folder + ": " + std::strerror(errno));
    return 1;
  }
  struct stat folder {};
  if (stat(fresh.folder, &folder) != 0 || !S_ISDIR(folder.st_mode) || access(fresh.folder, W_OK) != 0) {
    SetLastError(std::string("crash reporting: ") + fresh.folder + " is not a writable folder");
    return 1;
  }
  // backtrace() loads its unwinder on first use: do that now, not in a handler.
  void* warmUp[1];
  backtrace(warmUp, 1);

  stack_t alternate{};
  alternate.ss_sp = g_altStack;
  alternate.ss_size = sizeof(g_altStack);
  // Applies to the calling thread only.
  sigaltstack(&alternate, nullptr);

  // A callback set through SetCrashCallback before Install survives when fresh is copied over
  // g_state.
  fresh.callback = g_state.callback;
  fresh.userData = g_state.userData;
  g_state = fresh;
  struct sigaction action {};
  action.sa_sigaction = OnFatalSignal;
  // SA_ONSTACK puts the handler on g_altStack, so a stack overflow still leaves a stack to report
  // from. The empty mask blocks no other signals while the handler runs.
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (size_t i = 0; i < kSignalCount; ++i) sigaction(kSignals[i], &action, &g_state.previous[i]);
  g_state.installed = true;
  SetLastError("");
  return 0;
}

std::string LastErrorMessage() {
  std::lock_guard<std::mutex> lock(g_lastErrorMutex);
  return g_lastError;
}

// Writes g_state directly, so it works before or after Install and takes effect for the next
// crash.
int SetCrashCallback(CrashCallback callback, void* userData) {
  g_state.callback = callback;
  g_state.userData = userData;
  return 0;
}

int Uninstall() {
  if (!g_state.installed) {
    SetLastError("crash reporting is not installed");
    return 1;
  }
  // Clearing installed afterwards lets Install run again, and that run saves the handlers anew.
  for (size_t i = 0; i < kSignalCount; ++i) sigaction(kSignals[i], &g_state.previous[i], nullptr);
  g_state.installed = false;
  SetLastError("");
  return 0;
}

}  // namespace platform::crashrpt
