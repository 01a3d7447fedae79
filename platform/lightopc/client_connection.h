// How an OPC client in another process reaches a server: by class id or by
// the ProgID of the user's server registry, over the server's local socket.
// The object returned speaks IOPCClient; releasing it closes the connection,
// which ends the client object on the server.
//
// Its operations block until the server answers (at most `callTimeout`).
// Subscription callbacks run on the connection's reader thread and must not
// call the object's operations.
#pragma once

#include <chrono>
#include <string>

#include "platform/lightopc/opc_client.h"

inline constexpr std::chrono::milliseconds kDefaultCallTimeout{30000};

// REGDB_E_CLASSNOTREG when no server of the class is running, E_ACCESSDENIED
// when the server belongs to another user; *error (may be null) explains.
HRESULT loClientConnect(REFCLSID clsid, IOPCClient** client, std::string* error,
                        std::chrono::milliseconds callTimeout = kDefaultCallTimeout);

// Looks the ProgID up in the server registry (an empty `progId` picks the
// only registered server) and connects. REGDB_E_CLASSNOTREG when the ProgID
// is unknown, E_INVALIDARG when none is given and zero or several servers
// are registered. *clsid (may be null) receives the class id.
HRESULT loClientConnectProgId(const std::string& progId, IOPCClient** client, CLSID* clsid, std::string* error,
                              std::chrono::milliseconds callTimeout = kDefaultCallTimeout);
