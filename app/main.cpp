// Tagwell start-up: the language library, crash reporting, one instance per
// user, stale logs cleared, the program log opened; then the login window
// (no option) or the command line (app/headless.h).
#include <signal.h>

#include <QApplication>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "app/gui/texts.h"
#include "app/gui/window_app.h"
#include "app/headless.h"
#include "app/startup.h"
#include "cbl/module_path.h"
#include "cbl/process_log.h"
#include "cbl/utf8.h"
#include "platform/crashrpt/crashrpt.h"
#include "platform/lang/lang.h"

namespace {

constexpr char kStartLine[] = "============================START======================================";
constexpr char kEndLine[] = "============================END======================================";

enum class Mode { Window, Headless, Other };

Mode ModeOf(const std::vector<std::string>& args) {
  bool other = false;
  for (const std::string& arg : args) {
    if (arg == "--headless") return Mode::Headless;
    if (arg != "-auto") other = true;
  }
  return other ? Mode::Other : Mode::Window;
}

// A message box when there is a window, a line on standard error otherwise.
void Tell(bool window, app::MessageIcon icon, const std::string& text) {
  std::fprintf(stderr, "tagwell: %s\n", text.c_str());
  if (window) app::gui::MessageBoxSink(nullptr)(icon, QString::fromStdString(text));
}

}  // namespace

int main(int argc, char** argv) {
  // SIGTERM and SIGINT are taken by sigtimedwait (the headless loop, the
  // window's signal watcher); blocked before any thread starts, so every
  // thread inherits the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  const std::vector<std::string> args(argv + 1, argv + argc);
  const std::string folder = cbl::FolderOf(cbl::ExecutablePath());
  const Mode mode = ModeOf(args);

  // The language library comes first: without texts there is nothing to show.
  if (platform::lang::LA_Initialise(folder + "/lang",
                                    platform::lang::LanguageForLocale(platform::lang::EnvironmentLocale())) == 0) {
    std::fprintf(stderr, "tagwell: no language files in %s/lang\n", folder.c_str());
    return app::kExitFailure;
  }
  std::unique_ptr<QApplication> qt;
  if (mode == Mode::Window) qt = std::make_unique<QApplication>(argc, argv);
  const bool window = qt != nullptr;

  const std::string logFile = folder + "/Log/service.log";
  const bool crashReports = platform::crashrpt::Install({"Tagwell", "V7.0.0", folder + "/abnormal", logFile}) == 0;
  if (!crashReports) Tell(window, app::MessageIcon::Error, platform::crashrpt::LastErrorMessage());

  if (mode != Mode::Other && app::CountOwnProcessesNamed(app::kImageName) > 1) {
    Tell(window, app::MessageIcon::Information, cbl::WideToUtf8(platform::lang::LA_GetString(L"MSG_1000")));
    return app::kExitFailure;
  }
  if (mode != Mode::Other) app::RemoveStaleLogs(folder);

  cbl::ProcessLog().limit(logFile, 262144, 32, cbl::CLogFileBase::FLAG_FILE);
  cbl::WriteLog(0, "%s", kStartLine);
  const int code = window ? app::gui::RunWindow(folder) : app::RunCommandLine(args, folder);
  cbl::WriteLog(0, "%s", kEndLine);
  if (crashReports && platform::crashrpt::Uninstall() != 0) std::fputs("crUninstall error\n", stdout);
  return code;
}
