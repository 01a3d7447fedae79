// The OPC UA gateway (tagwell-ua beside the executable) as a child of the
// session: started after the OPC server when sevconf.ini has "[UA]
// ENABLE=1", stopped at logout and exit. Optional keys of section UA:
// LISTEN (HOST:PORT, passed as --listen) and USERS (a users file, --users).
//
// Use from the user-interface thread.
#pragma once

#include <sys/types.h>

#include <string>

namespace app {

inline constexpr char kUaGatewayFile[] = "tagwell-ua";

class UaGateway {
 public:
  ~UaGateway() { Stop(); }

  // Starts the gateway when `folder`/sevconf.ini enables it. False when it is
  // enabled and could not be started (logged); true otherwise.
  bool StartIfEnabled(const std::string& folder);
  // SIGTERM, then SIGKILL after 5 s; waits for the child. Nothing when none runs.
  void Stop();
  pid_t pid() const { return m_pid; }

 private:
  pid_t m_pid = -1;
};

}  // namespace app
