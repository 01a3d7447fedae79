// What start-up does before the window or the headless loop runs: the
// one-instance-per-user rule and the clearing of stale logs.
#pragma once

#include <string>

namespace app {

// The image name the one-instance rule looks for.
inline constexpr char kImageName[] = "tagwell";

// The number of this user's processes whose executable is named exactly
// `imageName` (case-sensitive, no path) and that run in the same login
// session, told by the same XDG_RUNTIME_DIR (where the OPC server's socket
// lives); the caller counts itself. Processes whose executable cannot be read
// (another user's) do not count; a /proc that cannot be read counts as none.
int CountOwnProcessesNamed(const std::string& imageName);

// Deletes "service.log" and "tagdepot.log" directly in `folder` (not in its
// Log folder), left there by older versions. Missing files are fine.
void RemoveStaleLogs(const std::string& folder);

}  // namespace app
