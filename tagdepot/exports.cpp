// The library's exported C interface and its load and unload steps.
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "cbl/module_path.h"
#include "cbl/process_log.h"
#include "platform/com/activation.h"
#include "platform/ini/ini_file.h"
#include "platform/lightopc/lightopc.h"
#include "tagdepot/class_factory.h"
#include "tagdepot/server.h"
#include "tagdepot/server_state.h"
#include "tagdepot/tagdepot_api.h"
#include "tagdepot/update_thread.h"

extern "C" void* __dso_handle;
extern "C" int __cxa_atexit(void (*function)(void*), void* argument, void* dso);

namespace tagdepot {
namespace detail {

// The class id the server is registered and activated under, in every build.
constexpr CLSID kClassId = {0x3F2A6C1E, 0x8B4D, 0x4E57, {0x9A, 0x06, 0x5C, 0x1D, 0x7E, 0x2B, 0x9F, 0x40}};
constexpr char kProgId[] = "ZARNO.TAGDEPOT.DLL";
constexpr char kDescription[] = "ZARNO Tagwell server DLL";
constexpr char kLogName[] = "tagdepot.log";
constexpr char kSevconfName[] = "sevconf.ini";
constexpr int32_t kLogMaxSize = 262144;
constexpr int32_t kLogBackups = 32;
constexpr uint32_t kLogFlags = 1;
constexpr auto kClosePause = std::chrono::milliseconds(500);

std::atomic<bool> s_unloaded{false};

// Everything that runs on our code must end before the code is unmapped:
// the update thread, the class object's listener and the service.
void Unload() {
  if (s_unloaded.exchange(true)) return;
  try {
    cbl::WriteLog(0, "DllMAin(process_detach)");
    ServerState& state = State();
    StopUpdateThread();
    if (state.classRegistered) {
      CoRevokeClassObject(state.classCookie);
      state.classRegistered = false;
    }
    loDelete();
  } catch (...) {
  }
}

// Registered for this library (not through atexit, which a sanitizer may
// keep process-wide): dlclose drops the registration with the code.
void UnloadAtExit(void*) {
  Unload();
}

void Load() {
  try {
    // The library's own folder stands for "beside the executable": Tagwell
    // installs the library next to itself, and a test host can place a copy
    // in a private folder.
    const std::string modulePath = cbl::ModulePathOf(reinterpret_cast<const void*>(&Load));
    const std::string folder = cbl::FolderOf(modulePath);
    cbl::ProcessLog().limit(folder + "/Log/" + kLogName, kLogMaxSize, kLogBackups, kLogFlags);
    cbl::WriteLog(3, "============================START======================================");
    State();  // created now, so it outlives the exit-time unload registered below
    // At process exit without dlclose, statics die before the destructor
    // functions run; this handler runs first and does the unload then.
    __cxa_atexit(&UnloadAtExit, nullptr, &__dso_handle);
    cbl::WriteLog(0, "DllMAin(process_attach)");

    const std::string sevconf = folder + "/" + kSevconfName;
    if (platform::ini::ReadProfileInt(sevconf, "DRIVER", "INIT", 0) != 0) return;
    cbl::WriteLog(0, "DllRegister(%s)", modulePath.c_str());
    loServerRegister(&kClassId, kProgId, kDescription, modulePath.c_str(), 0);
    platform::ini::WriteProfileString(sevconf, "DRIVER", "INIT", std::to_string(1));
  } catch (...) {
  }
}

__attribute__((constructor)) void LibraryLoad() {
  Load();
}
__attribute__((destructor)) void LibraryUnload() {
  Unload();
}

}  // namespace detail
}  // namespace tagdepot

using namespace tagdepot;

TAGDEPOT_API int32_t InitData(BoxInfoList* catalogue) {
  try {
    ServerState& state = State();
    cbl::WriteLog(0, "InitData Start");
    {
      std::lock_guard<std::mutex> lock(state.factoryLock);
      state.serverRunning = 1;
      state.outOfProc = 1;
    }
    if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) {
      cbl::WriteLog(2, "CoInitializeEx faild:%d", errno);
      cbl::WriteLog(2, "CoInitializeEx() failed. Exiting...");
      return 1;
    }
    {
      std::lock_guard<std::mutex> lock(state.tableMutex);
      if (!CreateOPCFlagLocked(catalogue)) {
        cbl::WriteLog(2, "CreateOPCFlag faild");
        cbl::WriteLog(2, "CreateOPCFlag() failed. Exiting...");
        return 2;
      }
      if (!InitServerDataLocked()) {
        cbl::WriteLog(2, "InitServerData faild");
        cbl::WriteLog(2, "InitServerData() failed. Exiting...");
        return 3;
      }
    }
    if (!state.classRegistered) {
      const HRESULT registered = CoRegisterClassObject(
          detail::kClassId, &ClassFactory(), CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER,
          REGCLS_MULTIPLEUSE, &state.classCookie);
      if (FAILED(registered)) {
        cbl::WriteLog(2, "CoRegisterClassObject faild:%d", registered);
        cbl::WriteLog(2, "CoRegisterClassObject() failed. Exiting...");
        return 4;
      }
      state.classRegistered = true;
    }
    TakeHostReference();
    cbl::WriteLog(0, "InitData end");
    return 0;
  } catch (...) {
    return 2;
  }
}

TAGDEPOT_API int32_t StartServer() {
  try {
    cbl::WriteLog(0, "StartServer start");
    if (!StartUpdateThread()) {
      cbl::WriteLog(2, "StartServer _beginthread simulate faild!");
      loDelete();
    }
    cbl::WriteLog(0, "StartServer end");
  } catch (...) {
  }
  return 0;
}

TAGDEPOT_API int32_t CloseServer() {
  try {
    cbl::WriteLog(0, "CloseServer start");
    RequestCloseAndWait();
    // Without a running update thread nobody answered: drop the host's
    // reference here (a no-op when the thread already did).
    DropHostReference();
    std::this_thread::sleep_for(detail::kClosePause);
    // Clients may still hold the server running: the thread must end before
    // the service it publishes to goes away.
    StopUpdateThread();
    loDelete();
    cbl::WriteLog(0, "CloseServer end");
    cbl::WriteLog(4, "============================END======================================");
  } catch (...) {
  }
  return 0;
}

TAGDEPOT_API int32_t SetCallBack(TagdepotWriteCallback callback) {
  try {
    cbl::WriteLog(0, "SetCallBack start");
    State().writeCallback = callback;
    cbl::WriteLog(0, "SetCallBack end");
  } catch (...) {
  }
  return 0;
}

TAGDEPOT_API int32_t WriteData(MPInfoMap* points, int32_t kind, BoxInfoList* catalogue) {
  int32_t result = 0;
  try {
    ServerState& state = State();
    cbl::WriteLog(0, "WriteData start");
    {
      std::lock_guard<std::mutex> lock(state.tableMutex);
      if (points != nullptr) result = ApplyWriteDataLocked(*points, kind, catalogue);
    }
    cbl::WriteLog(0, "WriteData end");
  } catch (...) {
  }
  return result;
}

TAGDEPOT_API int32_t ReadData() {
  return 0;
}

TAGDEPOT_API int32_t GetConnNum() {
  try {
    cbl::WriteLog(0, "GetConnNum");
    return AttachedClients();
  } catch (...) {
    return 0;
  }
}
