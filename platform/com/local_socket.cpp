#include "platform/com/local_socket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/com/user_dirs.h"

namespace platform::com::detail {

std::string SocketFolder(bool create) {
  std::string runtime = UserRuntimeFolder();
  if (runtime.empty()) return "";
  std::string folder = runtime + "/opc";
  // A client only needs the name: connect() itself reports a folder it may not enter.
  if (!create) return folder;
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return "";
  struct stat info;
  if (lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return "";
  // A folder someone else could enter would let them reach the sockets.
  if ((info.st_uid != geteuid() || (info.st_mode & 0077) != 0)) return "";
  return folder;
}

std::string SocketPath(const std::string& folder, REFCLSID clsid) {
  return folder + "/" + GuidToString(clsid) + ".sock";
}

bool MakeAddress(const std::string& path, sockaddr_un* address) {
  std::memset(address, 0, sizeof *address);
  address->sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address->sun_path) return false;
  std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
  return true;
}

}  // namespace platform::com::detail
