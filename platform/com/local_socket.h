// Where a class's activation socket lives, and the small socket helpers the
// server and the client side share.
#pragma once

#include <sys/un.h>

#include <string>

#include "platform/com/guid.h"
#include "platform/com/hresult.h"

namespace platform::com::detail {

// The private folder holding the sockets ($XDG_RUNTIME_DIR/opc), created
// with mode 0700 when `create`. Empty when there is no safe folder.
std::string SocketFolder(bool create);
// <folder>/<class id>.sock
std::string SocketPath(const std::string& folder, REFCLSID clsid);
// Fills a Unix socket address; false when the path does not fit.
bool MakeAddress(const std::string& path, sockaddr_un* address);

}  // namespace platform::com::detail
