// Per-user folders: where the server registry and the activation sockets live.
#pragma once

#include <string>

namespace platform::com {

// $XDG_DATA_HOME, else $HOME/.local/share, else the home folder of the
// process's user from the password database plus /.local/share.
std::string UserDataFolder();

// $XDG_RUNTIME_DIR, else /tmp/opc-runtime-<uid>, else (when that one belongs
// to someone else or others may enter it) $HOME/.opc-runtime. Each fallback
// is created with mode 0700 and checked to belong to the user, with no
// access for others. Empty when no safe folder can be had.
std::string UserRuntimeFolder();

// Creates `path` and its missing parents with `mode`; true when it exists
// as a folder afterwards.
bool MakeFolders(const std::string& path, unsigned mode);

}  // namespace platform::com
