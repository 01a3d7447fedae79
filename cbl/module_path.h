// Paths of the running program and of the loaded module, so files beside the
// executable are found from its own location and never from the working folder.
#pragma once

#include <string>

namespace cbl {

// Full path of the process's executable (from /proc/self/exe); empty on failure.
std::string ExecutablePath();
// Full path of the shared object or executable that contains `address`
// (dladdr); empty on failure.
std::string ModulePathOf(const void* address);
// Folder part of a path, without the trailing separator.
std::string FolderOf(const std::string& path);

}  // namespace cbl
