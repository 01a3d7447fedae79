// IOPCClient over a local connection: each operation becomes one request.
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include "platform/com/local_client.h"
#include "platform/com/server_registry.h"
#include "platform/com/variant_json.h"
#include "platform/lightopc/client_connection.h"
#include "platform/lightopc/protocol.h"

namespace {

namespace proto = platform::lightopc::protocol;
using platform::com::JsonPtr;

// Events that arrive before Subscribe has returned the subscription's id are
// kept, up to this many, and delivered once it has.
constexpr size_t kMaxEarlyEvents = 256;

// Implements IOPCClient by turning each call into one JSON request on the connection and decoding
// its reply. Datachange, shutdown and namespace events arrive on the connection's reader thread
// and reach the registered callbacks under m_callbacksMutex.
class RemoteClient final : public platform::com::RefCounted<IOPCClient> {
 public:
  RemoteClient(std::unique_ptr<platform::com::LocalConnection> connection, std::chrono::milliseconds timeout)
      : m_connection(std::move(connection)), m_timeout(timeout) {
    // The handler runs on the connection's reader and captures this. The destructor resets the
    // connection first, so the handler never runs after the members are gone.
    m_connection->SetEventHandler([this](const std::string& event, const cJSON* message) { OnEvent(event, message); });
  }

  HRESULT QueryInterface(REFIID iid, void** out) override {
    return platform::com::QueryInterfaceFrom({{IID_IUnknown, this}, {IID_IOPCClient, this}}, iid, out);
  }

  HRESULT GetStatus(OpcServerStatus* status) override {
    if (status == nullptr) return E_INVALIDARG;
    JsonPtr result;
    HRESULT hr = Call("status", JsonPtr(cJSON_CreateObject()), &result);
    if (FAILED(hr)) return hr;
    // On success this returns S_OK, whatever success code the call itself gave.
    return Decoded(proto::DecodeStatus(result.get(), status, &m_lastError));
  }

  HRESULT Browse(const wchar_t* branch, OpcBrowseKind kind, std::vector<OpcBrowseElement>* elements) override {
    if (elements == nullptr) return E_INVALIDARG;
    // The list is cleared first, so on any failure the caller sees it empty.
    elements->clear();
    JsonPtr params(cJSON_CreateObject());
    // A null branch is sent as the empty string.
    cJSON_AddStringToObject(params.get(), "branch",
                            branch ? platform::com::WideToUtf8(std::wstring(branch)).c_str() : "");
    cJSON_AddStringToObject(params.get(), "kind", proto::BrowseKindName(kind));
    JsonPtr result;
    HRESULT hr = Call("browse", std::move(params), &result);
    if (FAILED(hr)) return hr;
    // Passing hr keeps a success code such as S_FALSE from the server.
    return Decoded(proto::DecodeElements(result.get(), elements, &m_lastError), hr);
  }

  HRESULT AddItems(unsigned count, const wchar_t* const* itemIds, const VARTYPE* requestedTypes,
                   std::vector<OpcItemResult>* results) override {
    return Items("addItems", count, itemIds, requestedTypes, results);
  }
  HRESULT ValidateItems(unsigned count, const wchar_t* const* itemIds, const VARTYPE* requestedTypes,
                        std::vector<OpcItemResult>* results) override {
    return Items("validateItems", count, itemIds, requestedTypes, results);
  }

  HRESULT RemoveItems(unsigned count, const OPCHANDLE* serverHandles, std::vector<HRESULT>* errors) override {
    // A null handle array is accepted only when count is 0.
    if (errors == nullptr || (count > 0 && serverHandles == nullptr)) return E_INVALIDARG;
    JsonPtr params(cJSON_CreateObject());
    cJSON_AddItemToObject(params.get(), "handles", proto::EncodeNumbers(serverHandles, count));
    JsonPtr result;
    HRESULT hr = Call("removeItems", std::move(params), &result);
    if (FAILED(hr)) return hr;
    // DecodeErrors is given count, so a reply with a different number of errors becomes
    // RPC_E_INVALID_DATA.
    return Decoded(
        proto::DecodeErrors(cJSON_GetObjectItemCaseSensitive(result.get(), "errors"), count, errors, &m_lastError), hr);
  }

  HRESULT Read(OpcDataSource source, unsigned count, const OPCHANDLE* serverHandles,
               std::vector<OpcItemState>* states) override {
    if (states == nullptr || (count > 0 && serverHandles == nullptr)) return E_INVALIDARG;
    JsonPtr params(cJSON_CreateObject());
    // Any source other than kDevice is sent as "cache".
    cJSON_AddStringToObject(params.get(), "source", source == OpcDataSource::kDevice ? "device" : "cache");
    cJSON_AddItemToObject(params.get(), "handles", proto::EncodeNumbers(serverHandles, count));
    JsonPtr result;
    HRESULT hr = Call("read", std::move(params), &result);
    if (FAILED(hr)) return hr;
    const cJSON* items = proto::GetArray(result.get(), "items", &m_lastError);
    // The reply must hold exactly count states. For example, 3 handles with 2 states returns
    // RPC_E_INVALID_DATA, because Decoded maps E_INVALIDARG to it.
    if (items == nullptr || static_cast<unsigned>(cJSON_GetArraySize(items)) != count) {
      return Decoded(E_INVALIDARG);
    }
    states->clear();
    // The size check above keeps i below count in the loop.
    states->resize(count);
    unsigned i = 0;
    const cJSON* item;
    cJSON_ArrayForEach(item, items) {
      HRESULT decoded = proto::DecodeState(item, &(*states)[i++], nullptr, &m_lastError);
      // Decoding stops at the first bad state and leaves the later entries default-constructed.
      if (FAILED(decoded)) return Decoded(decoded);
    }
    return hr;
  }

  HRESULT Write(unsigned count, const OPCHANDLE* serverHandles, const VARIANT* values,
                std::vector<HRESULT>* errors) override {
    // values, like serverHandles, may be null only when count is 0.
    if (errors == nullptr || (count > 0 && (serverHandles == nullptr || values == nullptr))) return E_INVALIDARG;
    JsonPtr params(cJSON_CreateObject());
    cJSON_AddItemToObject(params.get(), "handles", proto::EncodeNumbers(serverHandles, count));
    cJSON* array = cJSON_AddArrayToObject(params.get(), "values");
    for (unsigned i = 0; i < count; ++i) {
      cJSON* value = cJSON_CreateObject();
      // Each VARIANT becomes its own {"vt","value"} object, in the same order as the handles.
      platform::com::AddVariantToJson(value, values[i]);
      cJSON_AddItemToArray(array, value);
    }
    JsonPtr result;
    HRESULT hr = Call("write", std::move(params), &result);
    if (FAILED(hr)) return hr;
    return Decoded(
        proto::DecodeErrors(cJSON_GetObjectItemCaseSensitive(result.get(), "errors"), count, errors, &m_lastError), hr);
  }

  HRESULT Subscribe(DWORD updateRateMs, unsigned count, const OPCHANDLE* serverHandles, const OPCHANDLE* clientHandles,
                    IOPCDataCallback* callback, DWORD* subscription, DWORD* revisedRateMs) override {
    if (callback == nullptr || subscription == nullptr || (count > 0 && serverHandles == nullptr)) {
      return E_INVALIDARG;
    }
    JsonPtr params(cJSON_CreateObject());
    cJSON_AddNumberToObject(params.get(), "rate", updateRateMs);
    cJSON_AddItemToObject(params.get(), "handles", proto::EncodeNumbers(serverHandles, count));
    // Without client handles the member is left out entirely, not sent empty.
    if (clientHandles != nullptr) {
      cJSON_AddItemToObject(params.get(), "clientHandles", proto::EncodeNumbers(clientHandles, count));
    }
    {
      std::lock_guard<std::mutex> lock(m_callbacksMutex);
      // While m_subscribing is above 0, OnEvent keeps datachange events for unknown ids in
      // m_early. The server may send data before the reply that names the id. The lock is not held
      // across the call.
      ++m_subscribing;
    }
    JsonPtr result;
    HRESULT hr = Call("subscribe", std::move(params), &result);
    DWORD id = 0, granted = 0;
    // A reply missing either the subscription id or the granted rate counts as a failed call.
    if (SUCCEEDED(hr) && (!proto::GetDword(result.get(), "subscription", &id, &m_lastError) ||
                          !proto::GetDword(result.get(), "rate", &granted, &m_lastError))) {
      hr = E_INVALIDARG;
    }
    // The lock is held to the end of the method, including delivery. No live event can slip in
    // ahead of the buffered ones for this id.
    std::lock_guard<std::mutex> lock(m_callbacksMutex);
    --m_subscribing;
    if (FAILED(hr)) {
      // Another Subscribe still in flight may own buffered events, so they are cleared only when
      // none remains.
      if (m_subscribing == 0) m_early.clear();
      return hr;
    }
    // The map holds one reference. Unsubscribe or the destructor releases it.
    callback->AddRef();
    m_callbacks[id] = callback;
    // What arrived before the reply, in order.
    std::vector<JsonPtr> pending;
    // Takes out only this id's events, keeping their arrival order. Events for other ids stay for
    // their own Subscribe.
    for (auto it = m_early.begin(); it != m_early.end();) {
      if (it->first == id) {
        pending.push_back(std::move(it->second));
        it = m_early.erase(it);
      } else {
        ++it;
      }
    }
    // Once no Subscribe is in flight, events left for ids that no call claimed are dropped.
    if (m_subscribing == 0) m_early.clear();
    // Early data is handed to the callback before Subscribe returns the id.
    for (const JsonPtr& event : pending) Deliver(callback, id, event.get());
    *subscription = id;
    if (revisedRateMs != nullptr) *revisedRateMs = granted;
    return hr;
  }

  HRESULT Unsubscribe(DWORD subscription) override {
    JsonPtr params(cJSON_CreateObject());
    cJSON_AddNumberToObject(params.get(), "subscription", subscription);
    // The reply's content is ignored. The callback is released even when the call fails.
    HRESULT hr = Call("unsubscribe", std::move(params), nullptr);
    std::lock_guard<std::mutex> lock(m_callbacksMutex);
    auto it = m_callbacks.find(subscription);
    if (it != m_callbacks.end()) {
      it->second->Release();
      m_callbacks.erase(it);
    }
    return hr;
  }

 private:
  ~RemoteClient() {
    m_connection.reset();  // joins the reader: no callback runs after this
    // Releases the references Subscribe took for subscriptions that were never unsubscribed.
    for (auto& [id, callback] : m_callbacks) callback->Release();
  }

  HRESULT Call(const char* method, JsonPtr params, JsonPtr* result) {
    JsonPtr ignored;
    // m_lastError is thread_local, so the message describes the last failure on the calling
    // thread.
    HRESULT hr = m_connection->Call(method, std::move(params), result ? result : &ignored, &m_lastError, m_timeout);
    // A successful reply without a "result" is treated as bad data, but only when the caller
    // wanted one.
    if (SUCCEEDED(hr) && result != nullptr && !*result) {
      m_lastError = "reply without a result";
      return RPC_E_INVALID_DATA;
    }
    return hr;
  }

  // A reply that does not decode is the server's fault, not the caller's.
  static HRESULT Decoded(HRESULT decodeResult, HRESULT callResult = S_OK) {
    // callResult carries the call's own success code through, for example S_FALSE when some items
    // failed.
    if (FAILED(decodeResult)) return RPC_E_INVALID_DATA;
    return callResult;
  }

  HRESULT Items(const char* method, unsigned count, const wchar_t* const* itemIds, const VARTYPE* requestedTypes,
                std::vector<OpcItemResult>* results) {
    // requestedTypes is passed to EncodeItemIds as given, null included.
    if (results == nullptr || (count > 0 && itemIds == nullptr)) return E_INVALIDARG;
    JsonPtr params(cJSON_CreateObject());
    cJSON_AddItemToObject(params.get(), "items", proto::EncodeItemIds(count, itemIds, requestedTypes));
    JsonPtr result;
    HRESULT hr = Call(method, std::move(params), &result);
    if (FAILED(hr)) return hr;
    // The expected count is the request's count, so every item id gets exactly one result.
    return Decoded(proto::DecodeItemResults(result.get(), count, results, &m_lastError), hr);
  }

  // Any malformed event is dropped whole: the callback receives nothing rather than a partial
  // batch.
  void Deliver(IOPCDataCallback* callback, DWORD id, const cJSON* event) {
    std::string problem;
    const cJSON* items = proto::GetArray(event, "items", &problem);
    if (items == nullptr) return;
    // GetArray limits the array to kMaxItems entries, which bounds both vectors.
    std::vector<OpcItemState> states(static_cast<size_t>(cJSON_GetArraySize(items)));
    std::vector<OPCHANDLE> handles(states.size());
    size_t i = 0;
    const cJSON* item;
    cJSON_ArrayForEach(item, items) {
      if (FAILED(proto::DecodeState(item, &states[i], &handles[i], &problem))) return;
      ++i;
    }
    // The handle and state arrays live only for the duration of this call.
    callback->OnDataChange(id, static_cast<unsigned>(states.size()), handles.data(), states.data());
  }

  void OnEvent(const std::string& event, const cJSON* message) {
    // The whole handler runs with m_callbacksMutex held. Subscribe and Unsubscribe take the same
    // mutex.
    std::lock_guard<std::mutex> lock(m_callbacksMutex);
    if (event == "shutdown") {
      const cJSON* reason = cJSON_GetObjectItemCaseSensitive(message, "reason");
      // A missing or non-string reason gives an empty text.
      std::wstring text = cJSON_IsString(reason) ? platform::com::Utf8ToWide(std::string(reason->valuestring)) : L"";
      // A callback registered for several subscriptions is told once per subscription.
      for (auto& [id, callback] : m_callbacks) callback->OnShutdown(text.c_str());
      return;
    }
    if (event == "namespace") {
      OpcNamespaceChange change;
      std::string problem;
      if (FAILED(proto::DecodeNamespace(message, &change, &problem))) return;
      // The set tells each distinct callback once, however many subscriptions share it.
      std::set<IOPCDataCallback*> told;
      for (auto& [id, callback] : m_callbacks) {
        if (told.insert(callback).second) callback->OnNamespaceChange(change);
      }
      return;
    }
    // Unknown event names are ignored.
    if (event != "datachange") return;
    DWORD id;
    std::string problem;
    if (!proto::GetDword(message, "subscription", &id, &problem)) return;
    auto it = m_callbacks.find(id);
    if (it != m_callbacks.end()) {
      Deliver(it->second, id, message);
    } else if (m_subscribing > 0 && m_early.size() < kMaxEarlyEvents) {
      m_early.emplace_back(id, JsonPtr(cJSON_Duplicate(message, true)));
    }
  }

  std::unique_ptr<platform::com::LocalConnection> m_connection;
  std::chrono::milliseconds m_timeout;
  // Shared by every RemoteClient used from the same thread; each operation overwrites it on
  // failure.
  thread_local static std::string m_lastError;
  std::mutex m_callbacksMutex;
  std::map<DWORD, IOPCDataCallback*> m_callbacks;
  // The number of Subscribe calls awaiting their reply; guarded by m_callbacksMutex.
  int m_subscribing = 0;
  // Buffered datachange events paired with their subscription id, in arrival order.
  std::vector<std::pair<DWORD, JsonPtr>> m_early;
};

thread_local std::string RemoteClient::m_lastError;

}  // namespace

HRESULT loClientConnect(REFCLSID clsid, IOPCClient** client, std::string* error,
                        std::chrono::milliseconds callTimeout) {
  if (client == nullptr) return E_INVALIDARG;
  *client = nullptr;
  std::string text;
  std::unique_ptr<platform::com::LocalConnection> connection;
  // Opening uses a fixed 10 s timeout. callTimeout applies to each later request.
  HRESULT hr = platform::com::LocalConnection::Open(clsid, std::chrono::milliseconds(10000), &connection, &text);
  // The error text is copied whether or not Open succeeded.
  if (error != nullptr) *error = text;
  if (FAILED(hr)) return hr;
  *client = new RemoteClient(std::move(connection), callTimeout);
  return S_OK;
}

HRESULT loClientConnectProgId(const std::string& progId, IOPCClient** client, CLSID* clsid, std::string* error,
                              std::chrono::milliseconds callTimeout) {
  std::string text;
  platform::com::ServerEntry entry;
  HRESULT hr;
  // An empty ProgID picks the only registered server.
  if (progId.empty()) {
    std::vector<platform::com::ServerEntry> servers = platform::com::ListServers();
    // With no servers this returns REGDB_E_CLASSNOTREG; with two or more it returns E_INVALIDARG.
    if (servers.size() != 1) {
      if (error != nullptr) {
        *error = servers.empty() ? "no OPC server is registered in " + platform::com::ServerRegistryPath()
                                 : "several OPC servers are registered: choose one with its ProgID";
      }
      return servers.empty() ? REGDB_E_CLASSNOTREG : E_INVALIDARG;
    }
    entry = servers.front();
  } else if (FAILED(hr = platform::com::FindServer(progId, &entry))) {
    if (error != nullptr)
      *error = "no OPC server \"" + progId + "\" is registered in " + platform::com::ServerRegistryPath();
    return hr;
  }
  // *clsid is filled before connecting, so it is set even when the connection fails.
  if (clsid != nullptr) *clsid = entry.clsid;
  hr = loClientConnect(entry.clsid, client, error, callTimeout);
  // REGDB_E_CLASSNOTREG from connecting is reported as the server not running, wrapping the
  // connection's own message.
  if (FAILED(hr) && hr == REGDB_E_CLASSNOTREG && error != nullptr) {
    *error = "OPC server \"" + entry.progId + "\" is not running (" + *error + ")";
  }
  return hr;
}
