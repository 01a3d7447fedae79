// The process-wide state of one bridge session, shared by the session
// controller (app/) and the push channels (channels/).
//
// Flags and codes are std::atomic<int32_t> read and written whole with relaxed
// ordering: the last writer wins. The sid and the login session are guarded by
// a mutex of their own. The catalogue is filled before the OPC server and the
// channels start and only read afterwards (see shared/catalog.h).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/sync/event.h"
#include "platform/sync/semaphore.h"
#include "session/login_session.h"
#include "shared/catalog.h"
#include "shared/write_data.h"

namespace session {

// Service status codes announced as tray balloons.
enum ServiceStatusCode : int32_t {
  SERVICE_LOGIN_SUCCESS = 0,
  SERVICE_HANDLE_SUCCESS = 1,
  SERVICE_LOGIN_ERROR = 2,
  SERVICE_REQ_MONITOR_ERROR = 3,
  SERVICE_DRIVER_LOAD_ERROR = 4,
  SERVICE_SET_CALLBACK_ERROR = 5,
  SERVICE_DRIVER_INIT_ERROR = 6,
  SERVICE_DRIVER_START_ERROR = 7,
  SERVICE_WEBSOCKET_CONN_ERROR = 8,
  SERVICE_WEBSOCKET_DISCONN_ERROR = 9,
  SERVICE_WEBSOCKET_CONN_SUCCESS = 10,
};

// The enumerator's name for logs and test failures; "?" for other codes.
const char* ServiceStatusName(int32_t code);

// Outcome of the last login step, service start or push channel event.
extern std::atomic<int32_t> serviceStatus;
// Gates every push into the OPC library (see CallWriteData). Starts at 1.
extern std::atomic<int32_t> serviceRunning;
// Set when the channels are stopped; the channel supervisor ends on it.
extern std::atomic<int32_t> channelStopFlag;

// The session id of the current login. Thread-safe copies.
void SetSid(const std::wstring& sid);
std::wstring Sid();

// The login the session runs under (server URL, sid, user type). Thread-safe
// copies; SetLoginSession also sets the sid.
void SetLoginSession(const LoginSession& login);
LoginSession CurrentLoginSession();

// The process-wide catalogue. Filled by the session controller before the
// OPC server and the channels start, emptied with ClearCatalogue once the
// library is unloaded (the channels may still be running then).
BoxInfoList& Catalogue();

// Empties the catalogue. Excludes CatalogueBoxIds, so a channel reconnecting
// meanwhile never walks a list that is being emptied.
void ClearCatalogue();

// A copy of the ids of the catalogue's boxes, in catalogue order. Safe
// against ClearCatalogue on another thread.
std::vector<int32_t> CatalogueBoxIds();

// The (boxId, groupId) of every group of the catalogue, in catalogue order.
// Safe against ClearCatalogue on another thread.
std::vector<std::pair<int32_t, int32_t>> CatalogueGroupKeys();

// Copies the group `groupId` of box `boxId` with its points into `group`;
// false when the catalogue holds no such group (any more). Safe against
// ClearCatalogue on another thread.
bool CopyCatalogueGroup(int32_t boxId, int32_t groupId, MPGroupInfo& group);

// --- The OPC library's WriteData entry point -------------------------------

// Binds (or, with null, unbinds) the function the push handlers call.
void BindWriteData(WriteDataFn fn);

// Calls the bound WriteData with a change set, but only while serviceRunning
// is set and a function is bound. Returns true when the call was made. The
// call runs under a shared push lock, so StopPushes can wait it out. Any
// thread; several pushes may run at once.
bool CallWriteData(MPInfoMap* points, int32_t kind, BoxInfoList* catalogue);

// Clears serviceRunning and returns once no CallWriteData is inside WriteData
// any more: after it returns the library may be unloaded safely.
void StopPushes();

// --- Write lock and write-sent event ----------------------------------------
//
// The write lock is a semaphore of one; the write-sent event resets by hand.
// Both are opened at every service start and closed at exit (and are closed
// before the first start). Closing releases every thread waiting on either:
// their waits fail at once. Thread-safe.
platform::sync::Semaphore& TheWriteLock();
platform::sync::Event& TheWriteSentEvent();

// Opens both write-path objects (at service start) or closes them (at exit).
void OpenWritePath();
void CloseWritePath();

}  // namespace session
