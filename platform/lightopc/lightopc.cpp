// The toolkit's public calls: thin checks in front of Service and Client.
#include "platform/lightopc/lightopc.h"

#include "platform/com/server_registry.h"
#include "platform/lightopc/client.h"
#include "platform/lightopc/service.h"

using platform::lightopc::detail::Client;
using platform::lightopc::detail::Service;

// Both bad_alloc and length_error (for example, sizing the table from a huge maxTags) map to
// E_OUTOFMEMORY, and *service is written only after everything succeeds.
int loServiceCreate(loService** service, const loDriver* driver, unsigned maxTags) {
  if (service == nullptr || driver == nullptr) return E_INVALIDARG;
  try {
    auto* holder = new loService;
    holder->service = std::make_shared<Service>(*driver, maxTags);
    // Gives the service its own public handle, so later code can reach the holder from the shared
    // Service.
    holder->service->set_handle(holder);
    *service = holder;
    return 0;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (const std::length_error&) {
    return E_OUTOFMEMORY;
  }
}

unsigned loServiceFlags(const loService* service) {
  // A null service reports no flags.
  return service != nullptr ? service->service->driver().flags : 0;
}

int loAddRealTag_aW(loService* service, loTagId* tagId, loTagHandle tagHandle, const wchar_t* tagName, int,
                    unsigned accessRights, const VARIANT* value, double rangeLow, double rangeHigh) {
  if (service == nullptr) {
    // *tagId is cleared even here, so every failure leaves 0 as the header promises.
    if (tagId != nullptr) *tagId = 0;
    return E_INVALIDARG;
  }
  return service->service->AddTag(tagId, tagHandle, tagName, accessRights, value, rangeLow, rangeHigh);
}

int loCacheUpdate(loService* service, unsigned count, loTagValue* values, const FILETIME* timestamp) {
  // A null service takes no records and returns 0.
  if (service == nullptr) return 0;
  return service->service->Update(count, values, timestamp);
}

void loCacheStamp(loService* service, const FILETIME* timestamp) {
  if (service == nullptr || timestamp == nullptr) return;
  service->service->Stamp(*timestamp);
}

int lo_rename_tag(loService* service, loTagId tagId, const wchar_t* tagName) {
  if (service == nullptr) return E_INVALIDARG;
  return service->service->RenameTag(tagId, tagName);
}

int lo_del_cfg(loService* service, loTagId tagId) {
  if (service == nullptr) return E_INVALIDARG;
  return service->service->DeleteTag(tagId);
}

int loServiceDestroy(loService* service) {
  if (service == nullptr) return E_INVALIDARG;
  // Destroy runs before the holder is freed; the holder's shared_ptr is the only thing deleted
  // here.
  service->service->Destroy();
  // Clients still referenced elsewhere keep the Service itself alive.
  delete service;
  return 0;
}

int loClientCreate_agg(loService* service, IUnknown** client, IUnknown* outer, IUnknown** inner, int,
                       const loVendorInfo* vendor, loServerFinished finished, void* label) {
  // The outputs are cleared before any check, so every failure path returns null pointers.
  if (client != nullptr) *client = nullptr;
  if (inner != nullptr) *inner = nullptr;
  // Aggregation needs `inner`, because the only reference to the new object is handed out through
  // it.
  if (service == nullptr || client == nullptr || (outer != nullptr && inner == nullptr)) return E_INVALIDARG;
  if (service->service->destroyed()) return E_FAIL;
  Client* created;
  try {
    created = new Client(service->service, outer, vendor, finished, label);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  // A false result means the object already deleted itself without running `finished`, so the
  // caller still owns `label`.
  if (!created->AttachOrDiscard()) return E_FAIL;
  // When aggregated, *client is the caller's own outer pointer with no reference added; the new
  // object's reference travels in *inner.
  if (outer != nullptr) {
    *inner = created->inner();
    *client = outer;
  } else {
    *client = static_cast<IOPCClient*>(created);
  }
  return 0;
}

int loSetState(loService* service, IUnknown* client, int operation, int state, const char* reason) {
  // The operation must be a nonzero combination of the two bits. With 3, the state is set before
  // the shutdown runs, so the shutdown can report the new reason.
  if (service == nullptr || (operation & ~(loOP_STATE | loOP_SHUTDOWN)) != 0 || operation == 0) return E_INVALIDARG;
  if ((operation & loOP_STATE) && (state < OPC_STATUS_RUNNING || state > OPC_STATUS_TEST)) return E_INVALIDARG;
  // A client may be named by any of its three interface pointers, so each candidate is compared
  // against all of them.
  std::vector<Client*> targets = service->service->ClientsSnapshot();
  // A null client targets every client, so it succeeds even when the service has none.
  bool found = client == nullptr;
  for (Client* candidate : targets) {
    bool match = client == nullptr || client == static_cast<IOPCClient*>(candidate) || client == candidate->inner() ||
                 client == static_cast<IMessageEndpoint*>(candidate);
    if (match) {
      found = true;
      if (operation & loOP_STATE) candidate->SetState(state, reason);
      if (operation & loOP_SHUTDOWN) candidate->Shutdown(reason);
    }
  }
  // TryAddRef counted on the client object itself, also when it is aggregated.
  for (Client* candidate : targets) candidate->inner()->Release();
  return found ? 0 : E_INVALIDARG;
}

int loServerRegister(const CLSID* clsid, const char* progId, const char* description, const char* modulePath,
                     int flags) {
  if (clsid == nullptr || progId == nullptr) return E_INVALIDARG;
  // Flag 1 unregisters by ProgID alone, though `clsid` must still be non-null to get this far.
  if (flags == 1) return SUCCEEDED(platform::com::UnregisterServer(progId)) ? 0 : E_FAIL;
  if (flags != 0) return E_INVALIDARG;
  platform::com::ServerEntry entry;
  entry.progId = progId;
  entry.clsid = *clsid;
  // Null description and module path are stored as empty strings.
  entry.description = description != nullptr ? description : "";
  entry.modulePath = modulePath != nullptr ? modulePath : "";
  HRESULT hr = platform::com::RegisterServer(entry);
  return SUCCEEDED(hr) ? 0 : hr;
}

HRESULT lo_variant_changetype_array(VARIANT* dest, const VARIANT* src, LCID lcid, unsigned flags, VARTYPE vt) {
  // `flags` is narrowed to the unsigned short that VariantChangeTypeEx takes.
  return VariantChangeTypeEx(dest, src, lcid, static_cast<unsigned short>(flags), vt);
}
