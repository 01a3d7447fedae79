/*
 * Finds the path of the running executable or of the module holding an address, and splits off a
 * path's folder; each returns an empty string on failure.
 */
#include "cbl/module_path.h"

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

namespace cbl {

std::string ExecutablePath() {
  char buffer[PATH_MAX];
  // readlink does not terminate the text, so the returned length builds the string.
  const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return {};
  return std::string(buffer, static_cast<size_t>(n));
}

std::string ModulePathOf(const void* address) {
  Dl_info info{};
  if (dladdr(address, &info) == 0 || info.dli_fname == nullptr) return {};
  std::string path = info.dli_fname;
  if (path.empty() || path[0] != '/') {
    char resolved[PATH_MAX];
    if (realpath(path.c_str(), resolved) == nullptr) return {};
    path = resolved;
  }
  return path;
}

std::string FolderOf(const std::string& path) {
  const size_t cut = path.find_last_of("/\\");
  if (cut == std::string::npos) return {};
  return path.substr(0, cut);
}

}  // namespace cbl
