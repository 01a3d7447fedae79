// The bridge's command-line face, for machines without a desktop:
//   tagwell --remember USER   store USER (password from standard input)
//                             with remember and automatic login set
//   tagwell --headless [--user USER]
//                             run the bridge for a remembered user
// Message boxes and balloons become lines on standard output and in the log.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "app/frontend.h"

namespace app {

// Exit codes of the command line.
enum ExitCode : int {
  kExitOk = 0,
  kExitFailure = 1,  // something outside the user's input failed
  kExitRefused = 2,  // a name or password the login action refuses
  kExitNoUser = 3,   // --headless without a remembered user to run
  kExitUsage = 64,   // unknown option or missing argument
};

// The front-end without a window: messages and status changes are printed
// (one line each) and logged; timers are kept for HeadlessRun's loop.
class HeadlessFrontend : public Frontend {
 public:
  explicit HeadlessFrontend(std::FILE* out = stdout) : m_out(out) {}

  void ShowMessage(MessageIcon icon, const std::wstring& text) override;
  void SetFocus(Control) override {}
  void AddTrayIconAndHide() override {}
  void RemoveTrayIcon() override {}
  // One line per status change ("status <code> <NAME>: <text>"); the
  // connection count always prints.
  void ShowBalloon(const std::wstring& title, const std::wstring& text, int32_t timeoutMs, int32_t statusCode) override;
  void ShowWindow() override {}
  void HideWindow() override {}
  void CloseWindow() override { m_closed = true; }
  void StartTimer(TimerId id, int32_t periodMs) override;
  void KillTimer(TimerId id) override;

  // The first timer due, and its time; false when none runs.
  bool NextTimer(TimerId& id, std::chrono::steady_clock::time_point& due) const;
  // Moves a timer that fired to its next period.
  void Rearm(TimerId id);
  bool closed() const { return m_closed; }

 private:
  void PrintLine(const std::string& line);

  std::FILE* m_out;
  struct Timer {
    std::chrono::milliseconds period;
    std::chrono::steady_clock::time_point due;
  };
  std::map<TimerId, Timer> m_timers;
  int32_t m_lastStatus = -2;
  bool m_closed = false;
};

// The pause before the next attempt after `failures` failed ones (1 s,
// doubling, at most 60 s).
std::chrono::seconds RetryPause(int failures);

// Runs the command line; returns the exit code. `args` excludes the program
// name. `folder` is the program's folder (language files, library, files).
int RunCommandLine(const std::vector<std::string>& args, const std::string& folder);

}  // namespace app
