// opc_test_server: the tests' OPC server in a process of its own. Registers
// the test class for local activation (and its ProgID), prints "ready", then
// follows commands on standard input until "quit" or end of input:
//   set HANDLE NUMBER   publishes NUMBER to the tag with HANDLE
// A failed registration prints "register failed: <code name>" and exits 2.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>

#include "cbl/process_log.h"
#include "platform/com/hresult.h"
#include "test_server.h"

int main() {
  // The log goes beside the sockets, in the test's own folder.
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR")) {
    cbl::ProcessLog().limit(std::string(runtime) + "/opc_test_server.log", cbl::CLogFileBase::kMinMaxSize, 1,
                            cbl::CLogFileBase::FLAG_FILE);
  }
  opctest::TestServer server;
  HRESULT hr = server.Register();
  if (FAILED(hr)) {
    std::printf("register failed: %s\n", platform::com::HResultText(hr));
    return 2;
  }
  loServerRegister(&opctest::kTestClsid, opctest::kTestProgId, "Tagwell test server", "/dev/null", 0);
  std::printf("ready\n");
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string command;
    in >> command;
    if (command == "quit") break;
    unsigned handle;
    double value;
    if (command == "set" && in >> handle >> value && handle >= 1 && handle <= opctest::TestTags().size()) {
      server.PublishR8(handle, value);
      std::printf("ok\n");
    } else {
      std::printf("?\n");
    }
    std::fflush(stdout);
  }
  return 0;
}
