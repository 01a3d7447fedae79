// The C interface of libtagdepot.so, the OPC DA server library. These seven
// functions are the only symbols the library exports; a host loads the
// library with dlopen and binds them by name with dlsym.
//
// Calling order: SetCallBack, InitData, StartServer; then WriteData (any
// thread) and GetConnNum in any order; CloseServer; then unload. Every
// function returns a code and never lets an exception out.
//
// Ownership: the catalogue passed to InitData and WriteData stays the
// host's; the library reads it in place during the call and copies what it
// keeps. A point map passed to WriteData is the caller's for the duration
// of the call. The point map passed to the write callback is the library's
// and lives only during the callback.
#pragma once

#include <cstdint>

#include "shared/catalog.h"
#include "shared/write_data.h"

#define TAGDEPOT_API extern "C" __attribute__((visibility("default")))

extern "C" {

// Receives the points one OPC client request wrote, keyed by monitorId, each
// with the written value in rawValue (strValue for text points). Called on a
// toolkit thread with no library lock held; it may call WriteData. 0 means
// the points were passed on: the tags then take the written values. Any
// other result fails the client's items with E_FAIL and the tags keep what
// they held.
typedef WriteCallbackFn TagdepotWriteCallback;

// Builds the tag table from the catalogue and starts serving through COM:
// 0 success; 1 COM start-up failed; 2 tag table not built; 3 service not
// created (or already present); 4 class object not registered.
typedef int32_t (*TagdepotInitDataFn)(BoxInfoList* catalogue);
// Starts the update thread that publishes every tag about every 10 ms. 0.
typedef int32_t (*TagdepotStartServerFn)();
// Stops the update thread and destroys the service; blocks about 0.5 s. 0.
typedef int32_t (*TagdepotCloseServerFn)();
// Sets (replaces) the write callback; null removes it. 0.
typedef int32_t (*TagdepotSetCallBackFn)(TagdepotWriteCallback callback);
// Applies a change set of one WriteDataKind (shared/write_data.h).
typedef WriteDataFn TagdepotWriteDataFn;
// Does nothing. 0.
typedef int32_t (*TagdepotReadDataFn)();
// Number of OPC clients attached.
typedef int32_t (*TagdepotGetConnNumFn)();

}  // extern "C"
