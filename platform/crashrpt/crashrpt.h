// Crash reporting: handlers for the fatal signals (SIGSEGV, SIGBUS, SIGFPE,
// SIGILL, SIGABRT) that store one report per crash in a folder and then let
// the signal take its default course (the process ends, a core where the
// system keeps them). A report names the program and version, the signal and
// the faulting address, the time and process id, a backtrace, and the last
// lines of the program log.
//
// Reports are only stored, never sent. Install once at start-up, from the
// main thread, before other threads start; the main thread gets an alternate
// signal stack so that its stack overflowing is reported too.
#pragma once

#include <string>

namespace platform::crashrpt {

struct InstallInfo {
  std::string appName;       // "Tagwell"
  std::string appVersion;    // "V7.0.0"
  std::string reportFolder;  // created when missing
  std::string logFile;       // its last lines go into the report; may be empty
};

// What a crash callback is told. The callback runs inside the signal handler:
// it may only do what is safe there.
struct CrashInfo {
  int signal = 0;
  const void* address = nullptr;
  const char* reportPath = nullptr;  // the report just written, or nullptr
};
// Returns 1 to go on with the default processing (the report is written and
// the signal ends the process), 0 to skip the report.
using CrashCallback = int (*)(const CrashInfo& info, void* userData);

// 0 when the handlers are installed; otherwise non-zero and LastErrorMessage
// says why (a report folder that cannot be made, a text too long).
int Install(const InstallInfo& info);
// Why the last call failed; empty after a success.
std::string LastErrorMessage();
// Called first when a crash is handled; nullptr removes it.
int SetCrashCallback(CrashCallback callback, void* userData);
// Restores the previous handlers. 0 on success, non-zero when not installed.
int Uninstall();

}  // namespace platform::crashrpt
