/*
 * Holds the one bound session link behind a mutex, so binding and reading work from any thread.
 */
#include "channels/session_link.h"

#include <mutex>

namespace channels {

namespace {
std::mutex g_linkMutex;
std::shared_ptr<SessionLink> g_link;
}  // namespace

void BindSessionLink(std::shared_ptr<SessionLink> link) {
  std::lock_guard<std::mutex> guard(g_linkMutex);
  g_link = std::move(link);
}

std::shared_ptr<SessionLink> BoundSessionLink() {
  std::lock_guard<std::mutex> guard(g_linkMutex);
  // Returns a shared copy, so a caller's link stays alive after a later bind replaces it.
  return g_link;
}

}  // namespace channels
