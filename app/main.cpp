// Tagwell start-up: the program log, then the command line (app/headless.h).
#include <signal.h>

#include <string>
#include <vector>

#include "app/headless.h"
#include "cbl/module_path.h"
#include "cbl/process_log.h"

int main(int argc, char** argv) {
  // SIGTERM and SIGINT are taken by the headless loop with sigtimedwait; they
  // are blocked before any thread starts, so every thread inherits the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  const std::vector<std::string> args(argv + 1, argv + argc);
  const std::string folder = cbl::FolderOf(cbl::ExecutablePath());
  cbl::ProcessLog().limit(folder + "/Log/service.log", 262144, 32, cbl::CLogFileBase::FLAG_FILE);
  cbl::WriteLog(0, "%s", "============================START======================================");
  const int code = app::RunCommandLine(args, folder);
  cbl::WriteLog(0, "%s", "============================END======================================");
  return code;
}
