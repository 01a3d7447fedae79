// What Tagwell and libtagdepot.so exchange besides the catalogue: the
// WriteData entry point with its change kinds, and the write callback.
#pragma once

#include <cstdint>

#include "shared/catalog.h"

// The change kinds WriteData takes. The kind stays a plain int32_t in the
// calls: a configuration push hands any other operation number through
// unchanged, and the library ignores kinds it does not know.
enum WriteDataKind : int32_t {
  kWriteDataValues = 0,     // values by monitorId, no catalogue
  kWriteDataAdd = 1,        // points added, with the catalogue
  kWriteDataChange = 2,     // points changed, with the catalogue
  kWriteDataDelete = 3,     // points deleted, with the catalogue
  kWriteDataBoxStates = 4,  // box states by boxId, no catalogue
  kWriteDataNone = 7,       // logged by the library, nothing changes
};

// The library's WriteData export: the address of a change set, the change
// kind and the address of the catalogue or null. Results: kWriteDataAdd gives
// 1 when a tag was added, kWriteDataDelete 3 when a tag was deleted,
// everything else 0. The host does not use them.
using WriteDataFn = int32_t (*)(MPInfoMap* points, int32_t kind, BoxInfoList* catalogue);

// The write callback the library calls with the points one client request
// wrote, keyed by monitorId. 0 when they were passed on; anything else fails
// the client's write.
using WriteCallbackFn = int (*)(MPInfoMap* points);
