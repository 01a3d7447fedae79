// The program's side of the boundary to libtagdepot.so: the library is
// loaded with dlopen from the program's own folder and its seven exports are
// bound by name with dlsym.
//
// Use from the user-interface thread only. The slots are written only while
// loading and unloading; WriteData reaches the push channels through
// session::BindWriteData, never through these slots.
#pragma once

#include <cstdint>
#include <string>

#include "tagdepot/tagdepot_api.h"

namespace app {

inline constexpr char kLibraryFileName[] = "libtagdepot.so";

// The library handle and the seven entry point slots; each slot is null
// until bound. After an unload the slots other than CloseServer keep their
// stale values (the callers never use them before the next bind); use
// `bound()` to ask whether a slot may be called.
struct LibraryBinding {
  void* handle = nullptr;
  TagdepotInitDataFn InitData = nullptr;
  TagdepotStartServerFn StartServer = nullptr;
  TagdepotCloseServerFn CloseServer = nullptr;
  TagdepotReadDataFn ReadData = nullptr;
  TagdepotWriteDataFn WriteData = nullptr;
  TagdepotSetCallBackFn SetCallBack = nullptr;
  TagdepotGetConnNumFn GetConnNum = nullptr;
  // The dlerror() text of the last failed load or lookup; empty after success.
  std::string lastError;
};

// The seven export names in binding order.
inline constexpr const char* kExportNames[] = {"InitData",  "StartServer", "CloseServer", "ReadData",
                                               "WriteData", "SetCallBack", "GetConnNum"};

// Loads `folder`/libtagdepot.so (that full path only, RTLD_NOW | RTLD_LOCAL)
// and binds the exports in the order above, each into its slot at once,
// stopping at the first missing name. Returns 1 when all seven are bound,
// 0 otherwise; a library loaded with a missing export stays loaded (partly
// bound) until UnloadLibrary. Logs "GetLastError <text>" (INFO) before the
// load, "LoadLibrary <path>" and "GetLastError <text>" after it: <text> is
// the pending dlerror() text (the system's reason), "0" when there is none.
// Also clears all slots first, so a previous session's values never remain.
int LoadLibaryFunc(LibraryBinding& binding, const std::string& folder);

// Calls CloseServer when bound and forgets it, then dlclose and forgets the
// handle. Nothing when no library is loaded.
void UnloadLibrary(LibraryBinding& binding);

}  // namespace app
