// The platform address in sevconf.ini beside the executable: key
// "SERVER_URL" of section "SERVER". It is the base of every platform
// request and, with "ws://" for "http://", of the push channels.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace state {

// Used when sevconf.ini or its key is missing: the platform simulator of
// tools/ started with "--port 18080", as the README's quick look does.
// (Without --port the simulator takes any free port.)
inline constexpr wchar_t kDefaultServerUrl[] = L"http://127.0.0.1:18080";
constexpr size_t kMaxServerUrlLength = 256;

// Takes the address into use (the login session's server URL).
using ServerUrlSink = std::function<void(const std::wstring& url)>;

// Reads the address from `folder`/sevconf.ini (the default when the file or
// key is missing; at most kMaxServerUrlLength characters, the rest cut),
// hands it to `useServerUrl` and returns it for the login window. The
// address is not checked here: an invalid one fails the login.
std::wstring LoadServerURL(const std::string& folder, const ServerUrlSink& useServerUrl);

// Hands `url` to `useServerUrl` (it counts for the next request at once),
// then writes it to `folder`/sevconf.ini, creating file or section when
// needed. Nonzero when the file was written. A url longer than
// kMaxServerUrlLength or holding a line break or zero is refused with 0 before
// anything happens.
int SaveServerURL(const std::string& folder, const std::wstring& url, const ServerUrlSink& useServerUrl);

}  // namespace state
