// Start with the desktop: the XDG autostart entry
// $XDG_CONFIG_HOME/autostart/<name>.desktop ($HOME/.config when
// XDG_CONFIG_HOME is unset or not absolute), which the desktop session runs
// at log-in. The entry is written atomically (a temporary file beside it,
// then a rename), so a session starting meanwhile never reads half of it.
//
// Reads the environment on every call. Not coordinated between threads or
// processes writing the same entry (the last rename wins).
#pragma once

#include <optional>
#include <string>

namespace platform::autostart {

// Full path of the entry, or empty when neither XDG_CONFIG_HOME nor HOME
// gives an absolute folder or `name` is empty or holds "/".
std::string EntryPath(const std::string& name);

// 1 when the entry exists and is not marked "Hidden=true" (how desktops
// record an entry the user switched off), else 0.
int IsRegistered(const std::string& name);

// Writes the entry: shown as `displayName`, running the program at the
// absolute path `executablePath` with one `argument`. Creates the autostart
// folder when missing. 1 on success; 0 when the folder cannot be found or
// written, or the path is not absolute UTF-8 free of control characters.
int Register(const std::string& name, const std::string& displayName, const std::string& executablePath,
             const std::string& argument);

// Removes the entry. 1 when no entry remains (removed, or there was none),
// 0 when the folder cannot be found or the entry cannot be removed.
int Remove(const std::string& name);

namespace detail {

// One argument as the Exec key of a desktop entry carries it: quoted when it
// holds a reserved character, "%" doubled, and backslashes escaped once for
// the quoting and once for the key's string value. Nothing for an argument
// holding a control character or not being UTF-8.
std::optional<std::string> ExecArgument(const std::string& argument);

}  // namespace detail
}  // namespace platform::autostart
