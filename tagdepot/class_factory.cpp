/*
 * Counts the references that keep the server running and creates an OPC client for each COM
 * activation request. CreateInstance adds a reference, then asks the toolkit under the table mutex
 * to build a client. It passes a heap label that a_server_finished later logs and frees, dropping
 * that client's reference. The host's own reference is taken and dropped at most once through
 * hostReferenceHeld, and AttachedClients leaves it out of the count. serverRunning is cleared when
 * the count reaches zero or when CoReleaseServerProcess returns zero, and once it is cleared
 * CreateInstance refuses new clients.
 */
#include "tagdepot/class_factory.h"

#include "tagdepot/driver_callbacks.h"

#include <cwchar>
#include <string>

#include "cbl/process_log.h"
#include "platform/com/activation.h"
#include "platform/lightopc/lightopc.h"
#include "tagdepot/server_state.h"

namespace tagdepot {
namespace detail {

constexpr WORD kVersionMajor = 3;
constexpr WORD kVersionMinor = 2;
constexpr WORD kBuildNumber = 1;
constexpr char kVendorName[] = "Halvern OPC Server";

std::string Utf8(const std::wstring& text) {
  return platform::com::WideToUtf8(text);
}

// The caller must hold factoryLock. For example, a count of 1 drops to 0 and clears serverRunning,
// while a count of 0 stays at 0.
void DropReferenceLocked(ServerState& state) {
  if (state.outOfProc != 0 && CoReleaseServerProcess() == 0) state.serverRunning = 0;
  if (state.serverCount > 0) --state.serverCount;
  if (state.serverCount == 0) state.serverRunning = 0;
}

// The toolkit ended a client: its label goes, and so does its reference.
void a_server_finished(void* label) {
  // This runs on a toolkit thread, so every exception is swallowed here and none escapes into the
  // toolkit.
  try {
    ServerState& state = State();
    auto* text = static_cast<std::wstring*>(label);
    int32_t count = 0;
    {
      std::lock_guard<std::mutex> lock(state.factoryLock);
      count = state.serverCount;
    }
    cbl::WriteLog(0, "a_server_finished(%lu)...", static_cast<unsigned long>(count));
    cbl::WriteLog(0, "USERID=<%s>", text != nullptr ? Utf8(*text).c_str() : "<null>");
    // Forgetting the logs before the delete clears every entry keyed on this address before the
    // address can be handed to the next client's label.
    DropServerReference();
    ForgetClientLogs(label);
    delete text;
  } catch (...) {
  }
}

// The privileges from the client's call blanket are read as a wide string. When the query fails or
// returns none, the user is "{unknown}".
std::wstring ClientUser() {
  void* privs = nullptr;
  if (SUCCEEDED(CoQueryClientBlanket(nullptr, nullptr, nullptr, nullptr, nullptr, &privs, nullptr)) &&
      privs != nullptr) {
    return static_cast<const wchar_t*>(privs);
  }
  return L"{unknown}";
}

}  // namespace detail

myClassFactory& ClassFactory() {
  static myClassFactory factory;
  return factory;
}

void AddServerReference() {
  ServerState& state = State();
  std::lock_guard<std::mutex> lock(state.factoryLock);
  if (state.outOfProc != 0) CoAddRefServerProcess();
  ++state.serverCount;
}

void DropServerReference() {
  ServerState& state = State();
  std::lock_guard<std::mutex> lock(state.factoryLock);
  detail::DropReferenceLocked(state);
}

void TakeHostReference() {
  ServerState& state = State();
  std::lock_guard<std::mutex> lock(state.factoryLock);
  if (state.hostReferenceHeld) return;
  state.hostReferenceHeld = true;
  if (state.outOfProc != 0) CoAddRefServerProcess();
  ++state.serverCount;
}

bool DropHostReference() {
  ServerState& state = State();
  std::lock_guard<std::mutex> lock(state.factoryLock);
  if (!state.hostReferenceHeld) return false;
  state.hostReferenceHeld = false;
  detail::DropReferenceLocked(state);
  return true;
}

// The host's reference is not counted. With the host's reference plus two clients the count is 3
// and 2 is returned; a count of 0 returns 0.
int32_t AttachedClients() {
  ServerState& state = State();
  std::lock_guard<std::mutex> lock(state.factoryLock);
  return state.serverCount - 1 > 0 ? state.serverCount - 1 : 0;
}

HRESULT myClassFactory::QueryInterface(REFIID iid, void** out) {
  const HRESULT hr = platform::com::QueryInterfaceFrom({{IID_IUnknown, this}, {IID_IClassFactory, this}}, iid, out);
  if (hr == S_OK) {
    cbl::WriteLog(0, "myClassFactory::QueryInterface() Ok");
  } else if (hr == E_NOINTERFACE) {
    cbl::WriteLog(2, "myClassFactory::QueryInterface() Failed");
  }
  return hr;
}

// Always returns S_OK. An unlock with the count already at 0 leaves it at 0.
HRESULT myClassFactory::LockServer(BOOL lock) {
  try {
    cbl::WriteLog(2, "myClassFactory::LockServer(%d)", lock);
    if (lock != 0) {
      AddServerReference();
    } else {
      DropServerReference();
    }
  } catch (...) {
  }
  return S_OK;
}

HRESULT myClassFactory::CreateInstance(IUnknown* outer, REFIID iid, void** out) {
  try {
    ServerState& state = State();
    cbl::WriteLog(0, "CreateInstance start");
    // Each activation gets the next number: client 5 of user X is labelled "#5 X".
    const long number = ++state.clientNumber;
    const std::wstring user = detail::ClientUser();
    cbl::WriteLog(0, "+Attaching a client #%ld.", number);
    cbl::WriteLog(0, "USERID: <%s>\n", detail::Utf8(user).c_str());
    // The label is made before the argument checks, so every early return below must delete it.
    auto* label = new std::wstring(L"#" + std::to_wstring(number) + L" " + user);
    if (out == nullptr) {
      delete label;
      return E_INVALIDARG;
    }
    *out = nullptr;
    // An aggregating outer object may only ask for IUnknown.
    if (outer != nullptr && !(iid == IID_IUnknown)) {
      delete label;
      return CLASS_E_NOAGGREGATION;
    }
    // The reference is added before serverRunning is checked and is given back if the server has
    // already finished.
    AddServerReference();
    if (state.serverRunning == 0) {
      cbl::WriteLog(1, "myClassFactory:: Server already finished");
      DropServerReference();
      delete label;
      return E_FAIL;
    }

    // The table mutex keeps the service alive while the client is made: a
    // rebuild destroys and replaces it under that mutex.
    HRESULT result = S_OK;
    {
      std::lock_guard<std::mutex> lock(state.tableMutex);
      loVendorInfo vendor{detail::kVersionMajor, detail::kVersionMinor, detail::kBuildNumber, 0, detail::kVendorName};
      IUnknown* client = nullptr;
      IUnknown* inner = nullptr;
      const int created = state.service == nullptr ? E_FAIL
                                                   : loClientCreate_agg(state.service, &client, outer, &inner, 0,
                                                                        &vendor, &detail::a_server_finished, label);
      // On failure the toolkit has not taken the label, so it is freed here along with the
      // reference.
      if (created != 0) {
        DropServerReference();
        cbl::WriteLog(2, "myClassFactory::loClientCreate_agg() failed");
        delete label;
        return E_OUTOFMEMORY;
      }
      // From here the toolkit owns the label and frees it through a_server_finished.
      if (outer != nullptr) {
        *out = inner;
      } else {
        result = client->QueryInterface(iid, out);
        // This releases the creation reference; the caller's interface holds its own reference.
        client->Release();
        if (FAILED(result)) {
          cbl::WriteLog(2, "myClassFactory::loClient QueryInterface() failed");
          cbl::WriteLog(0, "CreateInstance end");
          return result;
        }
      }
      // Marks the new client's state as running.
      loSetState(state.service, client, loOP_STATE, OPC_STATUS_RUNNING, "Finished by client");
    }
    long count = 0;
    {
      std::lock_guard<std::mutex> lock(state.factoryLock);
      count = state.serverCount;
    }
    cbl::WriteLog(0, "myClassFactory::server_count = %ld", count);
    cbl::WriteLog(0, "CreateInstance end");
    return result;
  } catch (...) {
    return E_FAIL;
  }
}

}  // namespace tagdepot
