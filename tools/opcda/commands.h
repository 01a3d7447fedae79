// opcda's commands, each run against a connected client; they print their
// output and return an exit status (options.h).
#pragma once

#include "options.h"
#include "platform/lightopc/opc_client.h"

namespace opcda {

int RunStatus(IOPCClient* client, const Options& options);
int RunBrowse(IOPCClient* client, const Options& options);
int RunRead(IOPCClient* client, const Options& options);
int RunWrite(IOPCClient* client, const Options& options);
int RunWatch(IOPCClient* client, const Options& options);

// "unknown item (OPC_E_UNKNOWNITEMID)" style text for a failure code.
std::string DescribeError(HRESULT hr);

}  // namespace opcda
