/*
 * Runs the command-line modes. It parses the options, then does one of two things: it stores a
 * user with a password read from standard input, or it runs a session without a window. The
 * headless run loads the stored users through SessionController and picks one. It repeats the
 * controller's login with a growing pause until the service status reports success. Then it sleeps
 * in sigtimedwait until the earliest HeadlessFrontend timer is due and hands that timer to the
 * controller. SIGTERM and SIGINT must already be blocked in every thread, since only sigtimedwait
 * takes them; either one ends the run through the controller's exit path.
 */
#include "app/headless.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <iostream>

#include "app/session_controller.h"
#include "cbl/process_log.h"
#include "cbl/utf8.h"
#include "platform/lang/lang.h"
#include "session/session_state.h"
#include "state/machine_keys.h"
#include "state/program_files.h"
#include "state/startup_registration.h"
#include "state/user_store.h"

namespace app {
namespace {

constexpr char kUsage[] =
    "usage: tagwell [--headless [--user USER] | --remember USER | --help]\n"
    "  (no option)            the login window and tray icon\n"
    "  --headless             run the bridge without a window for the newest remembered\n"
    "                         user with automatic login (or USER); SIGTERM or SIGINT ends it\n"
    "  --user USER            with --headless: run for this remembered user\n"
    "  --remember USER        read USER's password from the first line of standard input\n"
    "                         and remember USER with automatic login\n"
    "  --help                 this text\n"
    "exit codes: 0 ok, 1 failure, 2 name or password refused, 3 no remembered user, 64 usage\n";

// Upper bound of the pause between failed headless logins.
constexpr std::chrono::seconds kLongestPause{60};

// Prints the usage text to `to` and hands back `code`, so callers can return its result directly.
int Usage(std::FILE* to, int code) {
  std::fputs(kUsage, to);
  return code;
}

// The first line of standard input, without echo when it is a terminal.
bool ReadPasswordLine(std::string& line) {
  // Echo is turned off and the prompt shown only when standard input is a terminal whose settings
  // could be read; piped input is read as it comes.
  const bool terminal = isatty(STDIN_FILENO) == 1;
  termios saved{};
  if (terminal && tcgetattr(STDIN_FILENO, &saved) == 0) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // TCSAFLUSH also discards input typed before the change, so nothing typed while echo was on is
    // taken as the password.
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    std::fputs("Password: ", stderr);
  }
  const bool got = static_cast<bool>(std::getline(std::cin, line));
  if (terminal) {
    // The saved settings come back whether or not the read succeeded; the newline ends the prompt
    // line, because the typed Enter was not echoed.
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    std::fputs("\n", stderr);
  }
  // A line ending in CR LF loses the CR, so input prepared on another system gives the same
  // password.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return got || !line.empty();
}

int Remember(const std::string& user, const std::string& folder) {
  std::string password;
  // A failed read leaves an empty password, which is refused below once the name has passed.
  if (!ReadPasswordLine(password)) password.clear();
  const std::wstring name = Trimmed(cbl::Utf8ToWide(user));
  const std::wstring secret = Trimmed(cbl::Utf8ToWide(password));
  const wchar_t* refusal = nullptr;
  // Same checks and message keys as the window's login action. An empty or malformed name is
  // refused first; an empty password is refused only when the name passed.
  switch (CheckUserName(name)) {
    case NameCheck::Empty:
      refusal = L"MSG_1001";
      break;
    case NameCheck::Invalid:
      refusal = L"MSG_1005";
      break;
    case NameCheck::Valid:
      if (secret.empty()) refusal = L"MSG_1002";
      break;
  }
  if (refusal != nullptr) {
    std::fprintf(stderr, "tagwell: %s\n", cbl::WideToUtf8(platform::lang::LA_GetString(refusal)).c_str());
    return kExitRefused;
  }
  state::SystemMachineKeySource keys;
  state::UserStore store(state::FileIn(folder, state::kUserDatabaseFile), keys);
  // Stored with remember and automatic login both set, so a later --headless run without --user
  // can pick this user.
  if (!store.SaveUserInfo(name, secret, 1, 1)) {
    std::fprintf(stderr, "tagwell: could not store the user in %s\n",
                 state::FileIn(folder, state::kUserDatabaseFile).c_str());
    return kExitFailure;
  }
  // Without machine keys the store keeps the user but not the password.
  std::vector<state::UserRecord> users;
  store.LoadUserInfo(users);
  // Reading the users back is the only proof the password was kept: the record must exist and
  // carry remember set.
  const auto stored = std::find_if(users.begin(), users.end(), [&](const auto& u) { return u.name == name; });
  if (stored == users.end() || stored->remember != 1) {
    std::fprintf(stderr, "tagwell: %s is stored, but its password could not be remembered on this machine\n",
                 cbl::WideToUtf8(name).c_str());
    return kExitFailure;
  }
  std::printf("Remembered %s with automatic login.\n", cbl::WideToUtf8(name).c_str());
  return kExitOk;
}

// Waits for SIGTERM or SIGINT (blocked in every thread) until `until`.
// True when one arrived.
bool WaitForSignal(std::chrono::steady_clock::time_point until) {
  // The same two signals main blocks. sigtimedwait takes one of them from the pending set instead
  // of a handler running.
  sigset_t wanted;
  sigemptyset(&wanted);
  sigaddset(&wanted, SIGTERM);
  sigaddset(&wanted, SIGINT);
  for (;;) {
    const auto left = until - std::chrono::steady_clock::now();
    // A time already past gives zero, which makes sigtimedwait only poll. Example: 1500 ms left
    // becomes 1 s and 500000000 ns.
    const auto ms = std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(left).count());
    timespec wait{static_cast<time_t>(ms / 1000), static_cast<long>((ms % 1000) * 1000000)};
    const int got = sigtimedwait(&wanted, nullptr, &wait);
    if (got == SIGTERM || got == SIGINT) {
      cbl::WriteLog(0, "signal %d", got);
      return true;
    }
    // An interruption by another signal recomputes the time left and waits again; a timeout or any
    // other error ends the wait with false.
    if (got < 0 && errno == EINTR) continue;
    return false;
  }
}

// With no wanted name, the first record with automatic login wins; with a name, only that exact
// name matches. Either way the record needs remember set and a stored password, because the
// headless loop logs in with it.
bool PickUser(const std::vector<state::UserRecord>& users, const std::string& wanted, state::UserRecord& chosen) {
  for (const state::UserRecord& user : users) {  // newest first
    const bool match = wanted.empty() ? user.login == 1 : user.name == cbl::Utf8ToWide(wanted);
    if (match && user.remember == 1 && !user.password.empty()) {
      chosen = user;
      return true;
    }
  }
  return false;
}

int Headless(const std::string& wantedUser, const std::string& folder) {
  HeadlessFrontend frontend;
  state::SystemMachineKeySource keys;
  state::UserStore store(state::FileIn(folder, state::kUserDatabaseFile), keys);
  // Messages the user store raises go to standard output, flushed at once, so a reader on a pipe
  // sees them in order.
  store.setMessageHook([](const std::wstring& text) {
    std::printf("message: %s\n", cbl::WideToUtf8(text).c_str());
    std::fflush(stdout);
  });
  SessionController controller(frontend, store, folder);
  // Reads the users and the server address, and starts the automatic-login timer when any user has
  // automatic login set.
  const WindowData window = controller.LoadWindowData();
  frontend.KillTimer(TimerId::AutoLogin);  // the loop below logs in itself
  state::UserRecord user;
  if (!PickUser(window.users, wantedUser, user)) {
    if (wantedUser.empty()) {
      std::fputs("tagwell: no remembered user with automatic login; run tagwell --remember USER first\n", stderr);
    } else {
      std::fprintf(stderr, "tagwell: %s is not a remembered user with a password; run tagwell --remember %s first\n",
                   wantedUser.c_str(), wantedUser.c_str());
    }
    return kExitNoUser;
  }
  LoginForm form;
  form.userName = user.name;
  form.password = user.password;
  form.remember = true;
  // Each retry sends the same values. Start-at-boot mirrors the current registration, so
  // ApplyStartAtBoot in the login changes nothing.
  form.autoLogin = user.login == 1;
  form.startAtBoot = state::IsStartupRegistered() != 0;

  int failures = 0;
  for (;;) {
    controller.OnBnClickedOk(form);
    // Success here means the whole service start finished, not only the platform login; any other
    // status counts as a failed attempt.
    if (session::serviceStatus.load() == session::SERVICE_HANDLE_SUCCESS) break;
    // A failed login or start: take down what was started, then try again.
    controller.ExitHandle();
    // failures grows by one per attempt, giving pauses of 1, 2, 4, 8, 16 and 32 s, then 60 s each
    // time.
    const auto pause = RetryPause(failures++);
    std::printf("retry in %lld s\n", static_cast<long long>(pause.count()));
    std::fflush(stdout);
    cbl::WriteLog(0, "retry in %lld s", static_cast<long long>(pause.count()));
    // A stop signal during the pause ends the program through OnExit instead of retrying.
    if (WaitForSignal(std::chrono::steady_clock::now() + pause)) {
      controller.OnExit();
      return kExitOk;
    }
  }
  std::printf("serving\n");
  std::fflush(stdout);
  for (;;) {
    TimerId id{};
    std::chrono::steady_clock::time_point due;
    // With no timer running, the loop still wakes every hour, only to wait again.
    if (!frontend.NextTimer(id, due)) due = std::chrono::steady_clock::now() + std::chrono::hours(1);
    if (WaitForSignal(due)) break;
    // The first timer is looked up again and fired only when really due; an early wake just goes
    // round the loop.
    if (frontend.NextTimer(id, due) && due <= std::chrono::steady_clock::now()) {
      // Rearmed before the controller runs, so a timer that OnTimer kills or restarts keeps that
      // change.
      frontend.Rearm(id);
      controller.OnTimer(id, form);
    }
  }
  controller.OnExit();
  return kExitOk;
}

}  // namespace

void HeadlessFrontend::PrintLine(const std::string& line) {
  std::fprintf(m_out, "%s\n", line.c_str());
  std::fflush(m_out);
}

// Errors are logged at level 2 and all other icons at level 0; every message is also printed.
void HeadlessFrontend::ShowMessage(MessageIcon icon, const std::wstring& text) {
  const std::string line = (icon == MessageIcon::Error ? "error: " : "message: ") + cbl::WideToUtf8(text);
  PrintLine(line);
  cbl::WriteLog(icon == MessageIcon::Error ? 2 : 0, "%s", line.c_str());
}

void HeadlessFrontend::ShowBalloon(const std::wstring& title, const std::wstring& text, int32_t, int32_t statusCode) {
  std::string line;
  // Balloons that are not a status, such as the connection count, always print. A status prints
  // only when it differs from the last one printed, so the periodic status timer repeats no lines.
  if (statusCode == kNotAStatus) {
    line = cbl::WideToUtf8(title) + ": " + cbl::WideToUtf8(text);
  } else {
    if (statusCode == m_lastStatus) return;
    m_lastStatus = statusCode;
    line = "status " + std::to_string(statusCode) + " " + session::ServiceStatusName(statusCode) + ": " +
           cbl::WideToUtf8(text);
  }
  PrintLine(line);
  cbl::WriteLog(0, "%s", line.c_str());
}

void HeadlessFrontend::StartTimer(TimerId id, int32_t periodMs) {
  // A period under 1 ms is raised to 1 ms, so a zero or negative period cannot make the loop spin.
  // Starting a running timer again replaces it and counts from now.
  const std::chrono::milliseconds period(std::max(1, periodMs));
  m_timers[id] = Timer{period, std::chrono::steady_clock::now() + period};
}

void HeadlessFrontend::KillTimer(TimerId id) {
  m_timers.erase(id);
}

bool HeadlessFrontend::NextTimer(TimerId& id, std::chrono::steady_clock::time_point& due) const {
  if (m_timers.empty()) return false;
  // The earliest due time wins; on a tie, the timer first in TimerId order wins, because
  // min_element keeps the first smallest.
  const auto first = std::min_element(m_timers.begin(), m_timers.end(),
                                      [](const auto& a, const auto& b) { return a.second.due < b.second.due; });
  id = first->first;
  due = first->second.due;
  return true;
}

void HeadlessFrontend::Rearm(TimerId id) {
  const auto found = m_timers.find(id);
  // The next time counts from now, not from the due time, so a late wake does not make the timer
  // fire again and again to catch up. An unknown id is ignored.
  if (found != m_timers.end()) found->second.due = std::chrono::steady_clock::now() + found->second.period;
}

std::chrono::seconds RetryPause(int failures) {
  // Six or more failures return the cap directly, which also keeps the shift below small. A
  // negative count is treated as zero, giving 1 s.
  if (failures >= 6) return kLongestPause;
  return std::min(kLongestPause, std::chrono::seconds(1LL << std::max(0, failures)));
}

int RunCommandLine(const std::vector<std::string>& args, const std::string& folder) {
  bool headless = false;
  std::string user;
  std::string remember;
  bool haveRemember = false;
  // Options take their value from the next argument. A trailing --user or --remember has none and
  // is reported as an unknown option.
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const bool hasValue = i + 1 < args.size();
    // --help answers at once, wherever it appears, as long as no invalid option comes before it.
    if (arg == "--help" || arg == "-h") return Usage(stdout, kExitOk);
    if (arg == "--headless") {
      headless = true;
    } else if (arg == "--user" && hasValue) {
      user = args[++i];
    } else if (arg == "--remember" && hasValue) {
      remember = args[++i];
      haveRemember = true;
    } else if (arg == "-auto") {
      // Written by the start-up registration; it only marks how we started.
    } else {
      std::fprintf(stderr, "tagwell: unknown option or missing value: %s\n", arg.c_str());
      return Usage(stderr, kExitUsage);
    }
  }
  // --remember stands alone, and --user is only valid with --headless; either mistake prints the
  // usage text with exit code 64.
  if (haveRemember && (headless || !user.empty())) return Usage(stderr, kExitUsage);
  if (!user.empty() && !headless) return Usage(stderr, kExitUsage);

  // The language files are needed here too: Remember prints refusal texts taken from them.
  if (platform::lang::LA_Initialise(folder + "/lang",
                                    platform::lang::LanguageForLocale(platform::lang::EnvironmentLocale())) == 0) {
    std::fprintf(stderr, "tagwell: no language files in %s/lang\n", folder.c_str());
    return kExitFailure;
  }
  if (haveRemember) return Remember(remember, folder);
  // Without --headless or --remember this build has nothing to run.
  if (!headless) {
    std::fputs("tagwell: the login window is not part of this build; use --headless (see --help)\n", stderr);
    return kExitFailure;
  }
  return Headless(user, folder);
}

}  // namespace app
