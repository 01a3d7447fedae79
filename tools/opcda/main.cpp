// opcda: the command-line OPC client (status, browse, read, write, watch)
// over local activation.
#include <cstdio>

#include "commands.h"
#include "options.h"
#include "platform/lightopc/client_connection.h"

int main(int argc, char** argv) {
  opcda::Options options;
  std::string error;
  // A usage error prints the message, a blank line and the usage text on stderr.
  if (!opcda::ParseOptions(argc, argv, &options, &error)) {
    std::fprintf(stderr, "opcda: %s\n\n%s", error.c_str(), opcda::kUsage);
    return opcda::kExitUsage;
  }
  // help is handled before connecting, so it works when no server is reachable.
  if (options.command == "help") {
    std::fputs(opcda::kUsage, stdout);
    return opcda::kExitOk;
  }
  IOPCClient* client = nullptr;
  // On failure, error adds the connection detail beneath the HRESULT's description.
  HRESULT hr = loClientConnectProgId(options.server, &client, nullptr, &error);
  if (FAILED(hr)) {
    std::fprintf(stderr, "opcda: cannot reach the OPC server: %s\n  %s\n", opcda::DescribeError(hr).c_str(),
                 error.c_str());
    return opcda::kExitNoServer;
  }
  int status;
  if (options.command == "status") {
    status = opcda::RunStatus(client, options);
  } else if (options.command == "browse") {
    status = opcda::RunBrowse(client, options);
  } else if (options.command == "read") {
    status = opcda::RunRead(client, options);
  } else if (options.command == "write") {
    status = opcda::RunWrite(client, options);
  } else {
    status = opcda::RunWatch(client, options);
  }
  // The client is released once, whatever status the command returned.
  client->Release();
  return status;
}
