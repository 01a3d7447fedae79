// The client of the call running on the current thread, as
// CoQueryClientBlanket reports it. Set by whoever dispatches a client's call
// (in-process creation, a local connection) for the call's duration.
#pragma once

#include <string>

namespace platform::com::detail {

class ScopedClientCall {
 public:
  explicit ScopedClientCall(std::wstring user);
  ~ScopedClientCall();
  ScopedClientCall(const ScopedClientCall&) = delete;
  ScopedClientCall& operator=(const ScopedClientCall&) = delete;

 private:
  std::wstring m_user;
  const std::wstring* m_previous;
};

// The user of the call in progress on this thread, or nullptr.
const std::wstring* CurrentClientUser();

// The name of the user with id `uid` ("uid 1234" when it has no name).
std::wstring UserNameOf(unsigned uid);

}  // namespace platform::com::detail
