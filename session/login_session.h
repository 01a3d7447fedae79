// The login a session runs under: what the platform's login returned, used
// by every later request and by the push channels' signed URLs.
#pragma once

#include <cstdint>
#include <string>

struct LoginSession {
  std::wstring serverUrl;  // platform base URL, "http://host[:port][/path]"
  std::wstring sid;        // session id returned by the login, sent with every later request
  int32_t utype = 0;       // user type returned by the login: 1, 2 or 3
};
