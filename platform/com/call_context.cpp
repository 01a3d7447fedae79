/*
 * Tracks the client user of the call in progress through one thread-local pointer. Each
 * ScopedClientCall points it at its own string and restores the previous pointer when it ends, so
 * nested calls unwind in order.
 */
#include "platform/com/call_context.h"

#include <pwd.h>
#include <unistd.h>

#include <vector>

#include "platform/com/variant.h"

namespace platform::com::detail {
namespace {

thread_local const std::wstring* t_currentUser = nullptr;

}  // namespace

ScopedClientCall::ScopedClientCall(std::wstring user) : m_user(std::move(user)), m_previous(t_currentUser) {
  // Stores the address of its own member, which is why copying is deleted.
  t_currentUser = &m_user;
}

ScopedClientCall::~ScopedClientCall() {
  t_currentUser = m_previous;
}

const std::wstring* CurrentClientUser() {
  return t_currentUser;
}

std::wstring UserNameOf(unsigned uid) {
  passwd entry;
  passwd* found = nullptr;
  std::vector<char> buffer(4096);
  // When the 4096-byte buffer is too small or the user is unknown, the lookup fails and the
  // numeric fallback is used.
  if (getpwuid_r(static_cast<uid_t>(uid), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
    return Utf8ToWide(std::string(found->pw_name));
  }
  return L"uid " + std::to_wstring(uid);
}

}  // namespace platform::com::detail
