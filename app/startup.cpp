/*
 * Scans /proc to count this user's processes that run the same executable name in the same login
 * session, and deletes two stale log files. ExecutableName and RuntimeDirOf each read one
 * /proc/<pid> folder; CountOwnProcessesNamed applies both to every numeric entry owned by the real
 * user id.
 */
#include "app/startup.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace app {
namespace {

// The file name of /proc/<pid>/exe, without a " (deleted)" mark.
std::string ExecutableName(const std::string& pidFolder) {
  char target[4096];
  // readlink adds no terminating NUL and the bytes are copied by length, so one byte stays spare.
  // A failure, such as another user's process or one that has exited, gives an empty name that
  // matches nothing.
  const ssize_t n = readlink((pidFolder + "/exe").c_str(), target, sizeof(target) - 1);
  if (n <= 0) return {};
  std::string path(target, static_cast<size_t>(n));
  constexpr char kDeleted[] = " (deleted)";
  // Linux appends this mark when the running file has been deleted or replaced, so /opt/x/tagwell
  // (deleted) still yields tagwell.
  if (path.ends_with(kDeleted)) path.resize(path.size() - (sizeof(kDeleted) - 1));
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The value of XDG_RUNTIME_DIR in /proc/<pid>/environ; empty when unset or
// unreadable. Only the first MiB is read.
std::string RuntimeDirOf(const std::string& pidFolder) {
  std::FILE* file = std::fopen((pidFolder + "/environ").c_str(), "rb");
  if (file == nullptr) return {};
  std::string environ(1 << 20, '\0');
  environ.resize(std::fread(environ.data(), 1, environ.size(), file));
  std::fclose(file);
  constexpr std::string_view kKey = "XDG_RUNTIME_DIR=";
  for (size_t at = 0; at < environ.size();) {
    size_t end = environ.find('\0', at);
    // The last entry may lack a trailing NUL, for example when the 1 MiB cut falls inside it.
    if (end == std::string::npos) end = environ.size();
    const std::string_view entry(environ.data() + at, end - at);
    if (entry.starts_with(kKey)) return std::string(entry.substr(kKey.size()));
    at = end + 1;
  }
  return {};
}

}  // namespace

int CountOwnProcessesNamed(const std::string& imageName) {
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return 0;
  const uid_t me = getuid();
  const char* ownRuntimeDir = std::getenv("XDG_RUNTIME_DIR");
  // When our own variable is unset this is empty, and it then matches processes where the variable
  // is unset or whose environ cannot be read.
  const std::string runtimeDir = ownRuntimeDir != nullptr ? ownRuntimeDir : "";
  int count = 0;
  while (const dirent* entry = readdir(proc)) {
    const std::string name = entry->d_name;
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    const std::string folder = "/proc/" + name;
    struct stat info {};
    if (stat(folder.c_str(), &info) != 0 || info.st_uid != me) continue;
    if (ExecutableName(folder) == imageName && RuntimeDirOf(folder) == runtimeDir) ++count;
  }
  closedir(proc);
  return count;
}

void RemoveStaleLogs(const std::string& folder) {
  for (const char* name : {"service.log", "tagdepot.log"}) {
    std::error_code ignored;
    std::filesystem::remove(folder + "/" + name, ignored);
  }
}

}  // namespace app
