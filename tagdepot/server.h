// The tag table's life with the toolkit: building it from the catalogue,
// registering it in a service, rebuilding the service, applying the host's
// change sets, and ending the service.
//
// Functions named ...Locked expect the caller to hold State().tableMutex.
#pragma once

#include <cstdint>

#include "shared/catalog.h"

namespace tagdepot {

// One tag per point and one box-state tag per box; a key already present
// is dropped. True (also for a missing or empty catalogue).
bool CreateOPCFlagLocked(const BoxInfoList* catalogue);
// Creates the service (room for the table, or 100 when empty) and adds every
// tag. False when a service exists or cannot be created.
bool InitServerDataLocked();
// A new service with every tag in it, for a service found missing while
// serving (its creation failed). Without a service afterwards the library
// serves nothing until the next configuration change or CloseServer.
void RebuildServiceLocked();
// Destroys the service (if any) and clears every tag's value; entries stay.
// Takes the table mutex itself and destroys the service after releasing it.
void loDelete();
// WriteData's work for one kind; see tagdepot_api.h for the results. Adds,
// changes and deletes reach the live service, whose clients stay attached;
// before InitData or after CloseServer they change the table alone.
int32_t ApplyWriteDataLocked(const MPInfoMap& points, int32_t kind, const BoxInfoList* catalogue);

}  // namespace tagdepot
