// Tagwell start-up. The login window, tray and session controller join here
// as they are built; until then the program only opens its log.
#include <cstdio>

#include "cbl/module_path.h"
#include "cbl/process_log.h"

int main() {
  const std::string folder = cbl::FolderOf(cbl::ExecutablePath());
  cbl::ProcessLog().limit(folder + "/Log/service.log", 262144, 32, cbl::CLogFileBase::FLAG_FILE);
  cbl::WriteLog(0, "%s", "============================START======================================");
  std::puts("tagwell: the bridge is not built yet");
  cbl::WriteLog(0, "%s", "============================END======================================");
  return 0;
}
