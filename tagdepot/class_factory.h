// The COM class factory through which OPC clients attach, and the count of
// references that keeps the server running: the host's own (taken by
// InitData) plus one per attached client and per LockServer(TRUE).
// Thread-safe: the counts live under the factory lock.
#pragma once

#include "platform/com/unknown.h"

namespace tagdepot {

// A static object: references change nothing.
class myClassFactory final : public platform::com::Uncounted<IClassFactory> {
 public:
  HRESULT QueryInterface(REFIID iid, void** out) override;
  HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** out) override;
  HRESULT LockServer(BOOL lock) override;
};

// The one factory object of the library.
myClassFactory& ClassFactory();

// Adds one reference (CoAddRefServerProcess when outOfProc).
void AddServerReference();
// Drops one reference: CoReleaseServerProcess when outOfProc (serverRunning
// cleared when it returns 0), and serverRunning cleared when the count
// reaches 0. The count never goes below 0.
void DropServerReference();
// Takes the host's reference (InitData), once.
void TakeHostReference();
// Drops the host's reference taken by InitData, once; false when it was not
// held.
bool DropHostReference();
// server_count - 1, or 0 when that is not positive.
int32_t AttachedClients();

}  // namespace tagdepot
