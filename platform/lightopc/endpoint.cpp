// The client object's face to a local connection: each request's JSON
// parameters are checked and decoded, the IOPCClient operation runs, and its
// results go back as JSON. Subscriptions push "datachange" events.
#include <algorithm>
#include <cstring>
#include <set>

#include "platform/com/variant_json.h"
#include "platform/lightopc/client.h"
#include "platform/lightopc/notifier.h"
#include "platform/lightopc/protocol.h"

namespace platform::lightopc::detail {
namespace {

namespace proto = platform::lightopc::protocol;

// Items per "datachange" event: a state with a 255-character text takes
// about 1 KB, so a slice stays far below the message size limit.
constexpr unsigned kItemsPerEvent = 4096;

// Forwards a subscription's changes to the connection as events.
class EventCallback final : public platform::com::RefCounted<IOPCDataCallback> {
 public:
  // The owner is held as a raw pointer with no reference taken, so the callback never keeps the
  // client object alive.
  explicit EventCallback(Client* owner) : m_owner(owner) {}

  HRESULT QueryInterface(REFIID iid, void** out) override {
    // Both IUnknown and IOPCDataCallback resolve to this same pointer, so either interface gives
    // the same object identity.
    return platform::com::QueryInterfaceFrom({{IID_IUnknown, this}, {IID_IOPCDataCallback, this}}, iid, out);
  }

  // One event per slice of items, so that a large delivery (the first one
  // carries every item) stays within the message size limit.
  HRESULT OnDataChange(DWORD subscription, unsigned count, const OPCHANDLE* clientHandles,
                       const OpcItemState* states) override {
    // Slices are [first, min(count, first + 4096)): for 10000 items the events carry 0–4095,
    // 4096–8191 and 8192–9999, three events in all. A delivery of zero items sends no event.
    for (unsigned first = 0; first < count; first += kItemsPerEvent) {
      const unsigned end = std::min(count, first + kItemsPerEvent);
      // The body is handed to PushEvent, which either sends it or deletes it, so this loop never
      // frees it.
      cJSON* body = cJSON_CreateObject();
      cJSON_AddNumberToObject(body, "subscription", subscription);
      cJSON* items = cJSON_AddArrayToObject(body, "items");
      for (unsigned i = first; i < end; ++i) {
        // States and client handles are parallel arrays: item i is encoded with clientHandles[i]
        // so the receiver can match it.
        cJSON_AddItemToArray(items, proto::EncodeState(states[i], clientHandles[i]));
      }
      m_owner->PushEvent("datachange", body);
    }
    return S_OK;
  }
  // The client object sends the shutdown event itself.
  HRESULT OnShutdown(const wchar_t*) override { return S_OK; }

 private:
  ~EventCallback() override = default;
  // The owner ends its subscriptions, and with them this callback, before it goes.
  Client* m_owner;
};

// Bundles one call's parameters with its result and error slots, so decoding helpers can store
// their own error text.
struct Request {
  const cJSON* params;
  cJSON** result;
  std::string* error;
};

// Every parameter problem reported through here reaches the caller as E_INVALIDARG, with `text` as
// the explanation.
HRESULT Fail(Request& request, std::string text) {
  *request.error = std::move(text);
  return E_INVALIDARG;
}

// Decodes "handles" (and optionally another array of the same length).
bool DecodeHandles(Request& request, const char* name, std::vector<DWORD>* handles) {
  // GetArray and DecodeNumbers write their own error text, so a false result already carries the
  // reason.
  const cJSON* array = proto::GetArray(request.params, name, request.error);
  return array != nullptr && SUCCEEDED(proto::DecodeNumbers(array, handles, request.error));
}

}  // namespace

HRESULT Client::Connect(platform::com::IMessageSink* sink) {
  std::lock_guard<std::mutex> lock(m_sinkMutex);
  // Shut down before the connection was attached: nothing would ever close it.
  if (m_shutdown.load()) return RPC_E_DISCONNECTED;
  // The sink is kept without AddRef. PushEvent, NotifyNamespace and CloseConnection use it under
  // m_sinkMutex until Disconnect clears it.
  m_sink = sink;
  return S_OK;
}

// A local connection takes priority: when a sink exists, the change goes out only as events and no
// subscription callback is called.
void Client::NotifyNamespace(const OpcNamespaceChange& change) {
  {
    std::lock_guard<std::mutex> lock(m_sinkMutex);
    if (m_sink != nullptr) {
      // The change is split into bodies of at most kItemsPerEvent items. They are sent under
      // m_sinkMutex, so Disconnect cannot clear the sink partway through the loop.
      for (cJSON* body : proto::EncodeNamespace(change, kItemsPerEvent)) m_sink->SendEvent("namespace", body);
      return;
    }
  }
  // The set removes duplicates, so a callback shared by several subscriptions is called once. The
  // AddRef under m_mutex keeps each callback valid after the lock is released, even if its
  // subscription is removed meanwhile.
  std::set<IOPCDataCallback*> callbacks;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto& [id, subscription] : m_subscriptions) {
      if (callbacks.insert(subscription->callback).second) subscription->callback->AddRef();
    }
  }
  // Callbacks run with no client lock held, so they may call back into the client object.
  for (IOPCDataCallback* callback : callbacks) {
    callback->OnNamespaceChange(change);
    callback->Release();
  }
}

// Only forgets the sink; closing the connection is CloseConnection's job.
void Client::Disconnect() {
  std::lock_guard<std::mutex> lock(m_sinkMutex);
  m_sink = nullptr;
}

// Ownership of `body` always leaves the caller: it is deleted here when nothing is connected,
// otherwise it is passed to SendEvent.
void Client::PushEvent(const char* event, cJSON* body) {
  std::lock_guard<std::mutex> lock(m_sinkMutex);
  if (m_sink == nullptr) {
    cJSON_Delete(body);
    return;
  }
  m_sink->SendEvent(event, body);
}

// Close is issued under m_sinkMutex, so it cannot run at the same moment as a send or a
// Disconnect.
void Client::CloseConnection() {
  std::lock_guard<std::mutex> lock(m_sinkMutex);
  if (m_sink != nullptr) m_sink->Close();
}

// Each branch decodes its parameters, runs the matching IOPCClient operation and builds *result
// only on success. A failure therefore leaves *result null and returns the operation's or the
// decoder's HRESULT.
HRESULT Client::Call(const char* method, const cJSON* params, cJSON** result, std::string* error) {
  *result = nullptr;
  // Absent params are read as an empty JSON object, so optional fields take their defaults and
  // required ones fail with a message instead of dereferencing null.
  cJSON emptyParams{};
  emptyParams.type = cJSON_Object;
  Request request{params != nullptr ? params : &emptyParams, result, error};

  if (std::strcmp(method, "status") == 0) {
    OpcServerStatus status;
    HRESULT hr = GetStatus(&status);
    if (SUCCEEDED(hr)) *result = proto::EncodeStatus(status);
    return hr;
  }

  if (std::strcmp(method, "browse") == 0) {
    const cJSON* branch = cJSON_GetObjectItemCaseSensitive(request.params, "branch");
    const cJSON* kindName = cJSON_GetObjectItemCaseSensitive(request.params, "kind");
    // The kind defaults to branches when "kind" is omitted; an absent "branch" means the root path
    // L"".
    OpcBrowseKind kind = OpcBrowseKind::kBranches;
    if (branch != nullptr && !cJSON_IsString(branch)) return Fail(request, "\"branch\" must be a string");
    if (kindName != nullptr &&
        (!cJSON_IsString(kindName) || !proto::BrowseKindFromName(kindName->valuestring, &kind))) {
      return Fail(request, "\"kind\" must be \"branches\", \"leaves\" or \"flat\"");
    }
    std::wstring path = branch != nullptr ? platform::com::Utf8ToWide(std::string(branch->valuestring)) : L"";
    // The length is checked on the converted wide string, so the limit counts wide characters, not
    // UTF-8 bytes.
    if (path.size() > proto::kMaxItemIdChars) return Fail(request, "\"branch\" is too long");
    std::vector<OpcBrowseElement> elements;
    HRESULT hr = Browse(path.c_str(), kind, &elements);
    if (SUCCEEDED(hr)) {
      *result = cJSON_CreateObject();
      cJSON_AddItemToObject(*result, "elements", proto::EncodeElements(elements));
    }
    return hr;
  }

  // The two methods share decoding. method[0] tells them apart because only "addItems" begins with
  // 'a'.
  if (std::strcmp(method, "addItems") == 0 || std::strcmp(method, "validateItems") == 0) {
    std::vector<std::wstring> ids;
    std::vector<VARTYPE> types;
    HRESULT hr = proto::DecodeItemIds(request.params, &ids, &types, error);
    if (FAILED(hr)) return hr;
    std::vector<const wchar_t*> names;
    // These pointers point into `ids`, which stays alive until the call returns.
    for (const std::wstring& id : ids) names.push_back(id.c_str());
    std::vector<OpcItemResult> results;
    unsigned count = static_cast<unsigned>(names.size());
    hr = method[0] == 'a' ? AddItems(count, names.data(), types.data(), &results)
                          : ValidateItems(count, names.data(), types.data(), &results);
    if (SUCCEEDED(hr)) {
      *result = cJSON_CreateObject();
      cJSON_AddItemToObject(*result, "results", proto::EncodeItemResults(results));
    }
    return hr;
  }

  if (std::strcmp(method, "removeItems") == 0) {
    std::vector<DWORD> handles;
    if (!DecodeHandles(request, "handles", &handles)) return E_INVALIDARG;
    std::vector<HRESULT> errors;
    HRESULT hr = RemoveItems(static_cast<unsigned>(handles.size()), handles.data(), &errors);
    if (SUCCEEDED(hr)) {
      *result = cJSON_CreateObject();
      cJSON_AddItemToObject(*result, "errors", proto::EncodeErrors(errors));
    }
    return hr;
  }

  if (std::strcmp(method, "read") == 0) {
    std::vector<DWORD> handles;
    if (!DecodeHandles(request, "handles", &handles)) return E_INVALIDARG;
    const cJSON* sourceName = cJSON_GetObjectItemCaseSensitive(request.params, "source");
    // "cache" or an absent field selects the cache and "device" selects the device. Any other
    // string, or a non-string value, is rejected.
    OpcDataSource source = OpcDataSource::kCache;
    if (sourceName != nullptr) {
      if (cJSON_IsString(sourceName) && std::strcmp(sourceName->valuestring, "device") == 0) {
        source = OpcDataSource::kDevice;
      } else if (!cJSON_IsString(sourceName) || std::strcmp(sourceName->valuestring, "cache") != 0) {
        return Fail(request, "\"source\" must be \"cache\" or \"device\"");
      }
    }
    std::vector<OpcItemState> states;
    HRESULT hr = Read(source, static_cast<unsigned>(handles.size()), handles.data(), &states);
    if (SUCCEEDED(hr)) {
      *result = cJSON_CreateObject();
      cJSON* items = cJSON_AddArrayToObject(*result, "items");
      // Read results are matched to handles by position, so each state is encoded with client
      // handle 0.
      for (const OpcItemState& state : states) cJSON_AddItemToArray(items, proto::EncodeState(state, 0));
    }
    return hr;
  }

  if (std::strcmp(method, "write") == 0) {
    std::vector<DWORD> handles;
    if (!DecodeHandles(request, "handles", &handles)) return E_INVALIDARG;
    const cJSON* values = proto::GetArray(request.params, "values", error);
    if (values == nullptr) return E_INVALIDARG;
    // Checking the lengths first keeps decoded[i++] in bounds: the loop below visits exactly
    // handles.size() elements.
    if (static_cast<size_t>(cJSON_GetArraySize(values)) != handles.size()) {
      return Fail(request, "\"values\" and \"handles\" differ in length");
    }
    std::vector<platform::com::Variant> decoded(handles.size());
    size_t i = 0;
    const cJSON* value;
    cJSON_ArrayForEach(value, values) {
      HRESULT hr = platform::com::VariantFromJson(value, decoded[i++].get(), error);
      if (FAILED(hr)) return hr;
    }
    std::vector<VARIANT> raw;
    // Plain struct copies with no VariantClear on `raw`; `decoded` frees each value once, after
    // Write returns.
    for (const platform::com::Variant& v : decoded) raw.push_back(*v.get());  // borrowed bits; `decoded` owns them
    std::vector<HRESULT> errors;
    HRESULT hr = Write(static_cast<unsigned>(handles.size()), handles.data(), raw.data(), &errors);
    if (SUCCEEDED(hr)) {
      *result = cJSON_CreateObject();
      cJSON_AddItemToObject(*result, "errors", proto::EncodeErrors(errors));
    }
    return hr;
  }

  if (std::strcmp(method, "subscribe") == 0) {
    std::vector<DWORD> handles, clientHandles;
    DWORD rate;
    // "rate" and "handles" are required; "clientHandles" is optional, and when given it must match
    // "handles" in length.
    if (!proto::GetDword(request.params, "rate", &rate, error) || !DecodeHandles(request, "handles", &handles)) {
      return E_INVALIDARG;
    }
    if (cJSON_GetObjectItemCaseSensitive(request.params, "clientHandles") != nullptr) {
      if (!DecodeHandles(request, "clientHandles", &clientHandles)) return E_INVALIDARG;
      if (clientHandles.size() != handles.size()) return Fail(request, "\"clientHandles\" and \"handles\" differ");
    }
    // The Release after Subscribe drops this function's own reference. Whether or not Subscribe
    // succeeded, the callback lives on only through whatever references the subscription code
    // took.
    auto* callback = new EventCallback(this);
    DWORD id = 0, granted = 0;
    HRESULT hr = Subscribe(rate, static_cast<unsigned>(handles.size()), handles.data(),
                           clientHandles.empty() ? nullptr : clientHandles.data(), callback, &id, &granted);
    callback->Release();
    if (SUCCEEDED(hr)) {
      *result = cJSON_CreateObject();
      // The granted rate may differ from the requested one, so it is returned alongside the
      // subscription id.
      cJSON_AddNumberToObject(*result, "subscription", id);
      cJSON_AddNumberToObject(*result, "rate", granted);
    }
    return hr;
  }

  if (std::strcmp(method, "unsubscribe") == 0) {
    DWORD id;
    if (!proto::GetDword(request.params, "subscription", &id, error)) return E_INVALIDARG;
    // Unsubscribe gives no result body; only its HRESULT is returned.
    return Unsubscribe(id);
  }

  *error = std::string("unknown method \"") + method + "\"";
  // Unmatched names fail with DISP_E_UNKNOWNNAME and the method named in *error.
  return DISP_E_UNKNOWNNAME;
}

}  // namespace platform::lightopc::detail
