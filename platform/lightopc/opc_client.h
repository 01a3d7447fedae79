// The operations an OPC client has on a server's client object (created by
// loClientCreate_agg, or reached in another process through
// loConnectLocal in client_connection.h): status, browse, items, read,
// write and subscriptions. Every operation is thread-safe and returns an
// HRESULT; RPC_E_DISCONNECTED once the object's service or connection is gone.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "platform/com/unknown.h"
#include "platform/com/variant.h"

extern const IID IID_IOPCClient;
extern const IID IID_IOPCDataCallback;

// The server's handle of an item added by a client; never 0.
using OPCHANDLE = DWORD;

struct OpcServerStatus {
  FILETIME startTime;
  FILETIME currentTime;
  FILETIME lastUpdateTime;  // the last loCacheUpdate (0 when none yet)
  int serverState;          // OPC_STATUS_RUNNING and so on
  DWORD tagCount;           // live tags of the service
  DWORD groupCount;         // this client's subscriptions
  WORD versionMajor;
  WORD versionMinor;
  WORD buildNumber;
  std::wstring vendorName;
};

enum class OpcBrowseKind {
  kBranches,  // the branches directly under the given branch
  kLeaves,    // the items directly under it
  kFlat,      // every item under it, at any depth
};

struct OpcBrowseElement {
  std::wstring name;    // the last part of the path ("Temp_57")
  std::wstring itemId;  // the full path ("B1.G1.Temp_57"); for a branch its path
  bool isBranch;
};

struct OpcItemResult {
  HRESULT error;           // S_OK, OPC_E_UNKNOWNITEMID, OPC_E_INVALIDITEMID, OPC_E_BADTYPE
  OPCHANDLE serverHandle;  // 0 for ValidateItems and on failure
  VARTYPE canonicalType;
  DWORD accessRights;  // OPC_READABLE | OPC_WRITEABLE
};

struct OpcItemState {
  HRESULT error = S_OK;
  platform::com::Variant value;
  WORD quality = 0;
  FILETIME timestamp{};
};

enum class OpcDataSource { kCache, kDevice };

// Items added, removed and renamed on the server since the last notice.
struct OpcNamespaceChange {
  std::vector<std::wstring> added;
  std::vector<std::wstring> removed;
  std::vector<std::pair<std::wstring, std::wstring>> renamed;  // from, to
};

// Receives a subscription's changes. Calls for one subscription never
// overlap; they run on a toolkit thread, which the callback should not block.
class IOPCDataCallback : public IUnknown {
 public:
  // `count` changed items of subscription `subscription`: clientHandles[i]
  // as given to Subscribe, states[i] the new value, quality and time stamp.
  virtual HRESULT OnDataChange(DWORD subscription, unsigned count, const OPCHANDLE* clientHandles,
                               const OpcItemState* states) = 0;
  // The server ends this client; no more calls follow.
  virtual HRESULT OnShutdown(const wchar_t* reason) = 0;
  // Items were added, removed or renamed: the client may browse again. A
  // client with several subscriptions on one callback is told once.
  virtual HRESULT OnNamespaceChange(const OpcNamespaceChange&) { return S_OK; }

 protected:
  ~IOPCDataCallback() = default;
};

class IOPCClient : public IUnknown {
 public:
  virtual HRESULT GetStatus(OpcServerStatus* status) = 0;

  // Lists the namespace under `branch` ("" or nullptr: the root). Branches
  // are split at the driver's separator. OPC_E_UNKNOWNPATH for a branch that
  // does not exist. Elements are sorted by name.
  virtual HRESULT Browse(const wchar_t* branch, OpcBrowseKind kind, std::vector<OpcBrowseElement>* elements) = 0;

  // Adds items by name to this client: one result per name. S_OK when all
  // succeeded, S_FALSE when some failed. `requestedTypes` may be null
  // (VT_EMPTY each: the canonical type); a type the server cannot convert
  // to gives OPC_E_BADTYPE.
  virtual HRESULT AddItems(unsigned count, const wchar_t* const* itemIds, const VARTYPE* requestedTypes,
                           std::vector<OpcItemResult>* results) = 0;
  // As AddItems without adding (serverHandle 0).
  virtual HRESULT ValidateItems(unsigned count, const wchar_t* const* itemIds, const VARTYPE* requestedTypes,
                                std::vector<OpcItemResult>* results) = 0;
  virtual HRESULT RemoveItems(unsigned count, const OPCHANDLE* serverHandles, std::vector<HRESULT>* errors) = 0;

  // Reads items. Each value comes in the item's requested type (from
  // AddItems) converted by the driver, or in its canonical type. Per-item
  // errors: OPC_E_INVALIDHANDLE, OPC_E_UNKNOWNITEMID (tag deleted),
  // OPC_E_BADRIGHTS (not readable), a conversion's failure. S_OK or S_FALSE.
  virtual HRESULT Read(OpcDataSource source, unsigned count, const OPCHANDLE* serverHandles,
                       std::vector<OpcItemState>* states) = 0;

  // Writes items; the driver's WriteTags sees them first. Per-item errors as
  // Read's plus the driver's; S_OK when every item was written, S_FALSE
  // otherwise.
  virtual HRESULT Write(unsigned count, const OPCHANDLE* serverHandles, const VARIANT* values,
                        std::vector<HRESULT>* errors) = 0;

  // Subscribes to items: `callback` (one reference kept) is sent the items
  // whose value or quality changed, at most once per `updateRateMs`, the
  // first time with every item's current state. *revisedRateMs receives the
  // granted period (the driver's minimum if faster was asked: then
  // OPC_S_UNSUPPORTEDRATE). Invalid handles fail the whole call with
  // E_INVALIDARG.
  virtual HRESULT Subscribe(DWORD updateRateMs, unsigned count, const OPCHANDLE* serverHandles,
                            const OPCHANDLE* clientHandles, IOPCDataCallback* callback, DWORD* subscription,
                            DWORD* revisedRateMs) = 0;
  // Ends a subscription; no callback for it runs after this returns (unless
  // called from inside that callback). E_INVALIDARG for an unknown one.
  virtual HRESULT Unsubscribe(DWORD subscription) = 0;

 protected:
  ~IOPCClient() = default;
};
