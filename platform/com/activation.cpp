/*
 * Keeps the process's class registrations in one lazily created table, keyed by cookie and guarded
 * by its mutex. CoRegisterClassObject takes an IClassFactory reference, refuses a second
 * registration of the same class id, and for local or remote contexts starts a LocalServer before
 * issuing a cookie. CoRevokeClassObject erases the entry, stops its server and releases the
 * factory. CoGetClassObject and CoCreateInstance look a class up by id in the in-process context;
 * creation also claims a single-use registration and marks the call with this process's user.
 * Apartment state is a per-thread counter, checked only by registration.
 */
#include "platform/com/activation.h"

#include <unistd.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>

#include "platform/com/call_context.h"
#include "platform/com/local_server.h"
#include "platform/com/message_endpoint.h"

// Well-known interface ids.
const IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const IID IID_IClassFactory = {0x00000001, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
// Our own interface for objects that answer a local connection.
const IID IID_IMessageEndpoint = {0x5a0e1c20, 0x7d3b, 0x4f52, {0x9a, 0x61, 0x2c, 0x47, 0x1e, 0x90, 0xb3, 0x01}};

namespace {

// Held through shared_ptr so a lookup can keep using the object after the table lock is released
// or the entry is erased.
struct Registration {
  CLSID clsid;
  IClassFactory* factory;  // one reference held
  DWORD clsctx;
  // REGCLS_SINGLEUSE: set by the one activation allowed; null for multiple use.
  std::shared_ptr<std::atomic<bool>> singleUse;
  // Null for in-process-only registrations; resetting it stops the socket and its connections.
  std::unique_ptr<platform::com::LocalServer> localServer;
};

struct ClassTable {
  std::mutex mutex;
  // Cookies start at 1 and rise by one per successful registration; failed registrations consume
  // none.
  DWORD nextCookie = 1;
  std::map<DWORD, std::shared_ptr<Registration>> registrations;
};

// Both are constant-initialised, so they work whatever the order of static
// initialisation; the table is made on first use.
std::mutex g_tableCreation;
std::atomic<ClassTable*> g_table{nullptr};

// Double-checked creation: the acquire load pairs with the release store, so a thread that sees
// the pointer also sees a fully built table.
ClassTable& Classes() {
  ClassTable* table = g_table.load(std::memory_order_acquire);
  if (table != nullptr) return *table;
  std::lock_guard<std::mutex> lock(g_tableCreation);
  table = g_table.load(std::memory_order_relaxed);
  if (table == nullptr) {
    table = new ClassTable;
    g_table.store(table, std::memory_order_release);
  }
  return *table;
}

// When the module holding this library is unloaded (dlclose of a shared
// library, or the process's exit), the socket threads must not outlive the
// code they run: they are stopped and the table goes. The factories are not
// released: their own module's objects may already be gone. Nothing may call
// into the library after this.
struct DropClassesAtUnload {
  ~DropClassesAtUnload() {
    // The exchange leaves the global null, so the teardown below runs only for the thread that
    // took the pointer.
    ClassTable* table = g_table.exchange(nullptr);
    if (table == nullptr) return;
    for (auto& [cookie, registration] : table->registrations) registration->localServer.reset();
    delete table;
  }
} g_dropClassesAtUnload;

// Per-thread apartment: how many successful CoInitializeEx calls and in which mode.
thread_local int t_initCount = 0;
thread_local DWORD t_initMode = 0;

std::atomic<ULONG> g_serverProcessCount{0};

std::shared_ptr<Registration> FindRegistration(REFCLSID clsid, DWORD clsctx) {
  ClassTable& table = Classes();
  std::lock_guard<std::mutex> lock(table.mutex);
  for (auto& [cookie, registration] : table.registrations) {
    // A registration matches when its context shares a bit with the request and its single use is
    // not yet spent; the first match in cookie order wins.
    if (IsEqualGUID(registration->clsid, clsid) && (registration->clsctx & clsctx) != 0 &&
        !(registration->singleUse && registration->singleUse->load())) {
      return registration;
    }
  }
  return nullptr;
}

}  // namespace

HRESULT CoInitializeEx(void*, DWORD coinit) {
  if (coinit != COINIT_MULTITHREADED && coinit != COINIT_APARTMENTTHREADED) return E_INVALIDARG;
  if (t_initCount > 0) {
    // A mode mismatch fails without touching the count, so it needs no matching CoUninitialize.
    if (t_initMode != coinit) return RPC_E_CHANGED_MODE;
    ++t_initCount;
    return S_FALSE;
  }
  t_initMode = coinit;
  t_initCount = 1;
  return S_OK;
}

void CoUninitialize() {
  // Never drops below zero; the stale mode is overwritten by the next first call.
  if (t_initCount > 0) --t_initCount;
}

HRESULT CoRegisterClassObject(REFCLSID clsid, IUnknown* factoryUnknown, DWORD clsctx, DWORD flags, DWORD* cookie) {
  if (factoryUnknown == nullptr || cookie == nullptr) return E_INVALIDARG;
  if (flags != REGCLS_SINGLEUSE && flags != REGCLS_MULTIPLEUSE) return E_INVALIDARG;
  if ((clsctx & (CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER)) == 0) return E_INVALIDARG;
  if (t_initCount == 0) return CO_E_NOTINITIALIZED;
  IClassFactory* factory = nullptr;
  HRESULT hr = factoryUnknown->QueryInterface(IID_IClassFactory, reinterpret_cast<void**>(&factory));
  // A successful query adds the one reference the registration holds; every failure path below
  // releases it.
  if (FAILED(hr) || factory == nullptr) return E_INVALIDARG;

  auto registration = std::make_shared<Registration>();
  registration->clsid = clsid;
  registration->factory = factory;
  registration->clsctx = clsctx;
  if (flags == REGCLS_SINGLEUSE) registration->singleUse = std::make_shared<std::atomic<bool>>(false);

  ClassTable& table = Classes();
  std::lock_guard<std::mutex> lock(table.mutex);
  for (auto& [existingCookie, existing] : table.registrations) {
    // Duplicates are judged by class id alone, whatever their contexts.
    if (IsEqualGUID(existing->clsid, clsid)) {
      factory->Release();
      return CO_E_OBJISREG;
    }
  }
  if (clsctx & (CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER)) {
    // Runs under the table lock, so a concurrent registration of the same class waits until the
    // socket is set up or has failed.
    hr = platform::com::LocalServer::Start(clsid, factory, registration->singleUse, &registration->localServer);
    if (FAILED(hr)) {
      factory->Release();
      return hr;
    }
  }
  DWORD newCookie = table.nextCookie++;
  table.registrations.emplace(newCookie, registration);
  *cookie = newCookie;
  return S_OK;
}

HRESULT CoRevokeClassObject(DWORD cookie) {
  std::shared_ptr<Registration> registration;
  {
    ClassTable& table = Classes();
    std::lock_guard<std::mutex> lock(table.mutex);
    auto it = table.registrations.find(cookie);
    if (it == table.registrations.end()) return E_INVALIDARG;
    registration = it->second;
    table.registrations.erase(it);
  }
  // Outside the table lock: stopping waits for the connections to end.
  registration->localServer.reset();
  // Releases the reference taken by QueryInterface at registration.
  registration->factory->Release();
  return S_OK;
}

ULONG CoAddRefServerProcess() {
  return ++g_serverProcessCount;
}

ULONG CoReleaseServerProcess() {
  ULONG current = g_serverProcessCount.load();
  // On failure compare_exchange_weak reloads current, so the loop retries until it decrements or
  // sees 0; a count of 3 gives 2, and 0 stays 0.
  while (current > 0 && !g_serverProcessCount.compare_exchange_weak(current, current - 1)) {
  }
  return current > 0 ? current - 1 : 0;
}

HRESULT CoQueryClientBlanket(DWORD* authnSvc, DWORD* authzSvc, OLECHAR** serverPrincName, DWORD* authnLevel,
                             DWORD* impLevel, void** privs, DWORD* capabilities) {
  if (authnSvc) *authnSvc = 0;
  if (authzSvc) *authzSvc = 0;
  if (serverPrincName) *serverPrincName = nullptr;
  if (authnLevel) *authnLevel = 0;
  if (impLevel) *impLevel = 0;
  if (capabilities) *capabilities = 0;
  const std::wstring* user = platform::com::detail::CurrentClientUser();
  // The pointer targets the string owned by the ScopedClientCall in scope, so it is valid only
  // until that call returns.
  if (privs) *privs = user ? const_cast<wchar_t*>(user->c_str()) : nullptr;
  return user ? S_OK : RPC_E_CALL_COMPLETE;
}

HRESULT CoGetClassObject(REFCLSID clsid, DWORD clsctx, void*, REFIID iid, void** out) {
  if (out == nullptr) return E_INVALIDARG;
  *out = nullptr;
  if ((clsctx & CLSCTX_INPROC_SERVER) == 0) return REGDB_E_CLASSNOTREG;
  std::shared_ptr<Registration> registration = FindRegistration(clsid, CLSCTX_INPROC_SERVER);
  if (!registration) return REGDB_E_CLASSNOTREG;
  // Looking up the class object does not claim a single-use registration; only CoCreateInstance
  // does.
  return registration->factory->QueryInterface(iid, out);
}

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD clsctx, REFIID iid, void** out) {
  if (out == nullptr) return E_INVALIDARG;
  *out = nullptr;
  if ((clsctx & CLSCTX_INPROC_SERVER) == 0) return REGDB_E_CLASSNOTREG;
  std::shared_ptr<Registration> registration = FindRegistration(clsid, CLSCTX_INPROC_SERVER);
  if (!registration) return REGDB_E_CLASSNOTREG;
  // The atomic exchange lets only one caller claim the single use; a second caller that passed
  // FindRegistration concurrently sees true and is refused.
  if (registration->singleUse && registration->singleUse->exchange(true)) return REGDB_E_CLASSNOTREG;
  // For the factory call the client is this process's effective user; the previous client is
  // restored when the call returns.
  platform::com::detail::ScopedClientCall call(platform::com::detail::UserNameOf(static_cast<unsigned>(geteuid())));
  return registration->factory->CreateInstance(outer, iid, out);
}
