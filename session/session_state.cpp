/*
 * Holds the session's process-wide state: the atomic flags, the login behind its own mutex, the
 * catalogue with a mutex for its readers and for clearing, the bound WriteData pointer, and the
 * write-path semaphore and event. Pushes go through CallWriteData, which holds a shared lock while
 * inside the library. StopPushes clears serviceRunning, then takes that lock exclusively to wait
 * out the pushes already inside. The write-path objects start closed and work only between
 * OpenWritePath and CloseWritePath.
 */
#include "session/session_state.h"

namespace session {

std::atomic<int32_t> serviceStatus{0};
std::atomic<int32_t> serviceRunning{1};
std::atomic<int32_t> channelStopFlag{0};

namespace {

std::mutex g_loginMutex;
LoginSession g_login;

BoxInfoList g_catalogue;
// Held while the catalogue is emptied and while its box ids are copied.
std::mutex g_catalogueMutex;

// Held shared by every push inside WriteData, exclusively by StopPushes.
std::shared_mutex g_pushLock;
std::atomic<WriteDataFn> g_writeData{nullptr};

}  // namespace

const char* ServiceStatusName(int32_t code) {
  switch (code) {
    case SERVICE_LOGIN_SUCCESS:
      return "SERVICE_LOGIN_SUCCESS";
    case SERVICE_HANDLE_SUCCESS:
      return "SERVICE_HANDLE_SUCCESS";
    case SERVICE_LOGIN_ERROR:
      return "SERVICE_LOGIN_ERROR";
    case SERVICE_REQ_MONITOR_ERROR:
      return "SERVICE_REQ_MONITOR_ERROR";
    case SERVICE_DRIVER_LOAD_ERROR:
      return "SERVICE_DRIVER_LOAD_ERROR";
    case SERVICE_SET_CALLBACK_ERROR:
      return "SERVICE_SET_CALLBACK_ERROR";
    case SERVICE_DRIVER_INIT_ERROR:
      return "SERVICE_DRIVER_INIT_ERROR";
    case SERVICE_DRIVER_START_ERROR:
      return "SERVICE_DRIVER_START_ERROR";
    case SERVICE_WEBSOCKET_CONN_ERROR:
      return "SERVICE_WEBSOCKET_CONN_ERROR";
    case SERVICE_WEBSOCKET_DISCONN_ERROR:
      return "SERVICE_WEBSOCKET_DISCONN_ERROR";
    case SERVICE_WEBSOCKET_CONN_SUCCESS:
      return "SERVICE_WEBSOCKET_CONN_SUCCESS";
    default:
      return "?";
  }
}

void SetSid(const std::wstring& sid) {
  std::lock_guard<std::mutex> guard(g_loginMutex);
  g_login.sid = sid;
}

std::wstring Sid() {
  std::lock_guard<std::mutex> guard(g_loginMutex);
  return g_login.sid;
}

void SetLoginSession(const LoginSession& login) {
  std::lock_guard<std::mutex> guard(g_loginMutex);
  g_login = login;
}

LoginSession CurrentLoginSession() {
  std::lock_guard<std::mutex> guard(g_loginMutex);
  return g_login;
}

BoxInfoList& Catalogue() {
  return g_catalogue;
}

void ClearCatalogue() {
  std::lock_guard<std::mutex> guard(g_catalogueMutex);
  g_catalogue.clear();
}

std::vector<int32_t> CatalogueBoxIds() {
  std::lock_guard<std::mutex> guard(g_catalogueMutex);
  std::vector<int32_t> ids;
  for (const BoxInfo& box : g_catalogue) ids.push_back(box.boxId);
  return ids;
}

// Only keys are copied under the lock; callers fetch each group with CopyCatalogueGroup, which
// returns false if the catalogue was cleared in between.
std::vector<std::pair<int32_t, int32_t>> CatalogueGroupKeys() {
  std::lock_guard<std::mutex> guard(g_catalogueMutex);
  std::vector<std::pair<int32_t, int32_t>> keys;
  for (const BoxInfo& box : g_catalogue) {
    for (const MPGroupInfo& group : box.groups) keys.emplace_back(box.boxId, group.groupId);
  }
  return keys;
}

// The first matching group in catalogue order is copied with its points, so the caller's copy
// outlives a later ClearCatalogue.
bool CopyCatalogueGroup(int32_t boxId, int32_t groupId, MPGroupInfo& group) {
  std::lock_guard<std::mutex> guard(g_catalogueMutex);
  for (const BoxInfo& box : g_catalogue) {
    if (box.boxId != boxId) continue;
    for (const MPGroupInfo& candidate : box.groups) {
      if (candidate.groupId != groupId) continue;
      group = candidate;
      return true;
    }
  }
  return false;
}

void BindWriteData(WriteDataFn fn) {
  g_writeData.store(fn);
}

// The pointer and serviceRunning are both read under the shared lock. So once StopPushes has held
// the lock exclusively, no call can still reach the library.
bool CallWriteData(MPInfoMap* points, int32_t kind, BoxInfoList* catalogue) {
  std::shared_lock<std::shared_mutex> pushing(g_pushLock);
  const WriteDataFn fn = g_writeData.load();
  if (serviceRunning.load(std::memory_order_relaxed) == 0 || fn == nullptr) return false;
  fn(points, kind, catalogue);
  return true;
}

void StopPushes() {
  // Clearing the flag before locking means any push taking the lock afterwards sees it cleared;
  // the exclusive lock is released as soon as it is gained.
  serviceRunning.store(0, std::memory_order_relaxed);
  // Every push that saw the flag set still holds the lock shared.
  std::unique_lock<std::shared_mutex> drained(g_pushLock);
}

platform::sync::Semaphore& TheWriteLock() {
  // The inner static is built and closed once, on first use, under C++'s thread-safe static
  // initialisation, so no caller sees it open before OpenWritePath.
  static platform::sync::Semaphore& lock = *[] {
    static platform::sync::Semaphore semaphore(1, 1);
    semaphore.close();
    return &semaphore;
  }();
  return lock;
}

platform::sync::Event& TheWriteSentEvent() {
  static platform::sync::Event& sent = *[] {
    static platform::sync::Event event(platform::sync::Event::Reset::Manual);
    event.close();
    return &event;
  }();
  return sent;
}

void OpenWritePath() {
  TheWriteLock().reopen(1);
  TheWriteSentEvent().reopen();
}

void CloseWritePath() {
  TheWriteSentEvent().close();
  TheWriteLock().close();
}

}  // namespace session
