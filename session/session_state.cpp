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

void BindWriteData(WriteDataFn fn) {
  g_writeData.store(fn);
}

bool CallWriteData(MPInfoMap* points, int32_t kind, BoxInfoList* catalogue) {
  std::shared_lock<std::shared_mutex> pushing(g_pushLock);
  const WriteDataFn fn = g_writeData.load();
  if (serviceRunning.load(std::memory_order_relaxed) == 0 || fn == nullptr) return false;
  fn(points, kind, catalogue);
  return true;
}

void StopPushes() {
  serviceRunning.store(0, std::memory_order_relaxed);
  // Every push that saw the flag set still holds the lock shared.
  std::unique_lock<std::shared_mutex> drained(g_pushLock);
}

void WriteLock::Open() {
  std::lock_guard<std::mutex> guard(m_mutex);
  m_open = true;
  m_owned = false;
}

void WriteLock::Close() {
  std::lock_guard<std::mutex> guard(m_mutex);
  m_open = false;
  m_owned = false;
  m_changed.notify_all();
}

bool WriteLock::TryLockFor(std::chrono::nanoseconds timeout) {
  std::unique_lock<std::mutex> guard(m_mutex);
  if (!m_changed.wait_for(guard, timeout, [this] { return !m_open || !m_owned; })) return false;
  if (!m_open) return false;
  m_owned = true;
  return true;
}

void WriteLock::Unlock() {
  std::lock_guard<std::mutex> guard(m_mutex);
  m_owned = false;
  m_changed.notify_all();
}

void WriteSentEvent::Open() {
  std::lock_guard<std::mutex> guard(m_mutex);
  m_open = true;
  m_set = false;
}

void WriteSentEvent::Close() {
  std::lock_guard<std::mutex> guard(m_mutex);
  m_open = false;
  m_set = false;
  m_changed.notify_all();
}

void WriteSentEvent::Set() {
  std::lock_guard<std::mutex> guard(m_mutex);
  if (!m_open) return;
  m_set = true;
  m_changed.notify_all();
}

void WriteSentEvent::Reset() {
  std::lock_guard<std::mutex> guard(m_mutex);
  m_set = false;
}

bool WriteSentEvent::IsSet() {
  std::lock_guard<std::mutex> guard(m_mutex);
  return m_set;
}

bool WriteSentEvent::WaitFor(std::chrono::nanoseconds timeout) {
  std::unique_lock<std::mutex> guard(m_mutex);
  m_changed.wait_for(guard, timeout, [this] { return !m_open || m_set; });
  return m_open && m_set;
}

WriteLock& TheWriteLock() {
  static WriteLock lock;
  return lock;
}

WriteSentEvent& TheWriteSentEvent() {
  static WriteSentEvent event;
  return event;
}

void OpenWritePath() {
  TheWriteLock().Open();
  TheWriteSentEvent().Open();
}

void CloseWritePath() {
  TheWriteSentEvent().Close();
  TheWriteLock().Close();
}

}  // namespace session
