// The user's registry of OPC servers: $XDG_DATA_HOME/opc/servers.ini
// (XDG_DATA_HOME defaulting to ~/.local/share), one section per ProgID:
//
//   [ZARNO.TAGDEPOT.DLL]
//   clsid={...}
//   description=...
//   module=/path/to/library.so
//
// Clients find a server's class id by its ProgID here. The file is read
// whole (at most 1 MiB) and rewritten through a temporary file, so readers
// never see half a file. Not safe against two processes writing at once.
#pragma once

#include <string>
#include <vector>

#include "platform/com/guid.h"
#include "platform/com/hresult.h"

namespace platform::com {

struct ServerEntry {
  std::string progId;
  CLSID clsid{};
  std::string description;
  std::string modulePath;
};

// The registry file's path (not created).
std::string ServerRegistryPath();

// Adds or replaces the entry for entry.progId. E_INVALIDARG for an empty
// ProgID or texts holding line breaks, '[' or ']' in the ProgID; E_FAIL
// when the file cannot be written, or when a file is there that cannot be
// read whole (too large or unreadable: it is left as it is).
HRESULT RegisterServer(const ServerEntry& entry);
// Removes the entry; S_FALSE when there was none; E_FAIL as for RegisterServer.
HRESULT UnregisterServer(const std::string& progId);
// Every well-formed entry, in file order; a missing file gives none.
std::vector<ServerEntry> ListServers();
// The entry for a ProgID (case-sensitive); REGDB_E_CLASSNOTREG when none.
HRESULT FindServer(const std::string& progId, ServerEntry* out);

}  // namespace platform::com
