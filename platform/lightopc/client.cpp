/*
 * Serves one OPC-style client connection on top of a shared Service. The client registers items
 * (server handles mapped to tag ids and requested types), reads them from the service cache or
 * through the driver, writes through the driver into the cache, and opens subscriptions that the
 * service's notifier delivers to an IOPCDataCallback. COM aggregation is supported: the IUnknown
 * methods forward to the outer object when one is given, otherwise to the nested Inner, which
 * holds the reference count. Per-client state is guarded by m_mutex and the tag tables by the
 * service's shared mutex; each method releases one before taking the other. Shutdown and the
 * destructor both end subscriptions and call `finished` at most once.
 */
#include "platform/lightopc/client.h"

#include <algorithm>
#include <set>

#include "platform/lightopc/notifier.h"

const IID IID_IOPCClient = {0x5a0e1c21, 0x7d3b, 0x4f52, {0x9a, 0x61, 0x2c, 0x47, 0x1e, 0x90, 0xb3, 0x01}};
const IID IID_IOPCDataCallback = {0x5a0e1c22, 0x7d3b, 0x4f52, {0x9a, 0x61, 0x2c, 0x47, 0x1e, 0x90, 0xb3, 0x01}};

namespace platform::lightopc::detail {
namespace {

// Fastest update period granted when the driver names none.
constexpr DWORD kDefaultMinRateMs = 10;
// Most items one call may name.
constexpr unsigned kMaxItemsPerCall = 1u << 20;

}  // namespace

// The vendor record is copied but its name pointer is cleared; the name is kept instead as the
// wide string m_vendorName, owned by the client.
Client::Client(std::shared_ptr<Service> service, IUnknown* outer, const loVendorInfo* vendor, loServerFinished finished,
               void* label)
    : m_service(std::move(service)), m_outer(outer), m_inner(this), m_finished(finished), m_label(label) {
  if (vendor != nullptr) {
    m_vendor = *vendor;
    if (vendor->vendorName != nullptr) m_vendorName = platform::com::Utf8ToWide(std::string(vendor->vendorName));
  }
  m_vendor.vendorName = nullptr;
}

// When the service refuses the client, m_finishedCalled is set first, so that if this Release
// destroys the object the destructor does not run `finished` for a client that was never attached.
bool Client::AttachOrDiscard() {
  if (m_service->AttachClient(this)) return true;
  m_finishedCalled = true;
  m_inner.Release();
  return false;
}

Client::~Client() {
  // The service forgets the client before its subscriptions are ended and `finished` runs;
  // RunFinished does nothing when Shutdown already called it.
  m_service->DetachClient(this);
  EndSubscriptions();
  RunFinished();
}

// --- reference counting and interfaces -----------------------------------

HRESULT Client::Inner::QueryInterface(REFIID iid, void** out) {
  // The non-delegating unknown: asking it for IUnknown yields Inner itself, not the outer object,
  // as COM aggregation requires.
  return platform::com::QueryInterfaceFrom({{IID_IUnknown, this},
                                            {IID_IOPCClient, static_cast<IOPCClient*>(m_owner)},
                                            {IID_IMessageEndpoint, static_cast<IMessageEndpoint*>(m_owner)}},
                                           iid, out);
}

ULONG Client::Inner::AddRef() {
  return ++m_owner->m_refs;
}

ULONG Client::Inner::Release() {
  ULONG left = --m_owner->m_refs;
  // The last Release deletes the whole Client, so m_owner must not be used after this.
  if (left == 0) delete m_owner;
  return left;
}

// Takes a reference only while the count is non-zero, so an object already being destroyed is
// never revived; on a failed exchange compare_exchange_weak reloads `current` and the loop tests
// it again.
bool Client::TryAddRef() {
  ULONG current = m_refs.load();
  while (current != 0) {
    if (m_refs.compare_exchange_weak(current, current + 1)) return true;
  }
  return false;
}

HRESULT Client::QueryInterface(REFIID iid, void** out) {
  // An aggregated client forwards all three calls to the outer object, whose count then decides
  // the lifetime.
  return m_outer ? m_outer->QueryInterface(iid, out) : m_inner.QueryInterface(iid, out);
}
ULONG Client::AddRef() {
  return m_outer ? m_outer->AddRef() : m_inner.AddRef();
}
ULONG Client::Release() {
  return m_outer ? m_outer->Release() : m_inner.Release();
}

// --- life cycle -------------------------------------------------------------

bool Client::alive() const {
  return !m_shutdown.load() && !m_service->destroyed();
}

loCaller Client::MakeCaller() const {
  // After `finished` the label belongs to the driver again.
  return loCaller{m_service->handle(), m_service->driver().driverContext, LOCALE_USER_DEFAULT,
                  m_finishedCalled.load() ? nullptr : m_label};
}

void Client::RunFinished() {
  // exchange lets only the first caller, Shutdown or the destructor, run `finished`.
  if (m_finishedCalled.exchange(true)) return;
  if (m_finished != nullptr) m_finished(m_label);
}

void Client::EndSubscriptions() {
  // The map is emptied under the lock and the subscriptions are torn down outside it, so a
  // concurrent Unsubscribe finds nothing and each subscription is ended once.
  std::map<DWORD, std::shared_ptr<Subscription>> ended;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    ended.swap(m_subscriptions);
  }
  for (auto& [id, subscription] : ended) {
    m_service->notifier().Remove(subscription);
    std::vector<loTagId> ids;
    for (const SubscriptionItem& item : subscription->items) ids.push_back(item.tagId);
    m_service->ChangeSubscribers(ids, -1);
    // Gives back the callback reference Subscribe took.
    subscription->callback->Release();
  }
}

void Client::SetState(int state, const char* reason) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_state = state;
  // A null reason keeps the previous one, which Shutdown then reports.
  if (reason != nullptr) m_reason = reason;
}

void Client::Shutdown(const char* reason) {
  // Only the first call acts; later calls return at once.
  if (m_shutdown.exchange(true)) return;
  std::wstring text;
  // A set, so a callback shared by several subscriptions gets one OnShutdown; the extra AddRef
  // keeps each callback alive past EndSubscriptions' Release until its OnShutdown returns.
  std::set<IOPCDataCallback*> callbacks;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    text = platform::com::Utf8ToWide(std::string(reason != nullptr ? reason : m_reason));
    for (auto& [id, subscription] : m_subscriptions) {
      callbacks.insert(subscription->callback);
      subscription->callback->AddRef();
    }
  }
  // Subscriptions are ended before the callbacks are told, and the connection is closed only after
  // the shutdown event is pushed.
  EndSubscriptions();
  for (IOPCDataCallback* callback : callbacks) {
    callback->OnShutdown(text.c_str());
    callback->Release();
  }
  cJSON* body = cJSON_CreateObject();
  cJSON_AddStringToObject(body, "reason", platform::com::WideToUtf8(text).c_str());
  PushEvent("shutdown", body);
  CloseConnection();
  RunFinished();
}

// --- status and browse ------------------------------------------------------

HRESULT Client::GetStatus(OpcServerStatus* status) {
  if (status == nullptr) return E_INVALIDARG;
  if (!alive()) return RPC_E_DISCONNECTED;
  {
    // Service and client figures are read under their own locks in turn, so the status is not one
    // snapshot of both.
    std::shared_lock<WriterFirstMutex> lock(m_service->mutex);
    status->startTime = m_service->startTime;
    status->lastUpdateTime = m_service->lastUpdate;
    status->tagCount = static_cast<DWORD>(m_service->liveTags);
  }
  GetSystemTimeAsFileTime(&status->currentTime);
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    status->serverState = m_state;
    // groupCount is the number of open subscriptions.
    status->groupCount = static_cast<DWORD>(m_subscriptions.size());
  }
  status->versionMajor = m_vendor.versionMajor;
  status->versionMinor = m_vendor.versionMinor;
  status->buildNumber = m_vendor.buildNumber;
  status->vendorName = m_vendorName;
  return S_OK;
}

HRESULT Client::Browse(const wchar_t* branch, OpcBrowseKind kind, std::vector<OpcBrowseElement>* elements) {
  if (elements == nullptr) return E_INVALIDARG;
  elements->clear();
  if (!alive()) return RPC_E_DISCONNECTED;
  const wchar_t separator = m_service->driver().branchSeparator;
  std::wstring prefix = branch != nullptr ? branch : L"";
  // Without a separator the tag space is flat, so only the root branch can be browsed.
  if (!prefix.empty() && separator == 0) return OPC_E_UNKNOWNPATH;
  if (!prefix.empty()) prefix += separator;
  // The root always exists; a named branch exists when some live tag starts with it plus the
  // separator.
  bool branchExists = prefix.empty();
  std::set<std::wstring> branches;
  {
    std::shared_lock<WriterFirstMutex> lock(m_service->mutex);
    for (const TagInfo& tag : m_service->tags) {
      // Example with separator '.' and branch "A": the prefix is "A."; live tag "A.B.C" has rest
      // "B.C", cut 1, and adds branch "B" with id "A.B"; tag "A.D" lists leaf "D"; tag "A" itself
      // does not match. In flat mode both tags are listed, named "C" and "D" after their last
      // separator, with their full ids.
      if (!tag.live || tag.name.compare(0, prefix.size(), prefix) != 0) continue;
      branchExists = true;
      std::wstring rest = tag.name.substr(prefix.size());
      size_t cut = separator != 0 ? rest.find(separator) : std::wstring::npos;
      if (kind == OpcBrowseKind::kFlat) {
        size_t last = separator != 0 ? tag.name.rfind(separator) : std::wstring::npos;
        elements->push_back({last == std::wstring::npos ? tag.name : tag.name.substr(last + 1), tag.name, false});
      } else if (cut != std::wstring::npos) {
        if (kind == OpcBrowseKind::kBranches) branches.insert(rest.substr(0, cut));
      } else if (kind == OpcBrowseKind::kLeaves) {
        elements->push_back({rest, tag.name, false});
      }
    }
  }
  if (!branchExists) return OPC_E_UNKNOWNPATH;
  // Branch names come from a set, so each appears once however many tags lie under it; everything
  // is then ordered by item id.
  for (const std::wstring& name : branches) elements->push_back({name, prefix + name, true});
  std::sort(elements->begin(), elements->end(),
            [](const OpcBrowseElement& a, const OpcBrowseElement& b) { return a.itemId < b.itemId; });
  return S_OK;
}

// --- items ------------------------------------------------------------------

HRESULT Client::CheckItems(unsigned count, const wchar_t* const* itemIds, const VARTYPE* requestedTypes, bool add,
                           std::vector<OpcItemResult>* results) {
  // kMaxItemsPerCall is 1,048,576.
  if (results == nullptr || (count > 0 && itemIds == nullptr) || count > kMaxItemsPerCall) return E_INVALIDARG;
  // Results are sized and filled before the liveness check, so a disconnected call still returns
  // one entry per id.
  results->assign(count, OpcItemResult{S_OK, 0, VT_EMPTY, 0});
  if (!alive()) return RPC_E_DISCONNECTED;
  std::vector<loTagId> found(count, 0);
  {
    std::shared_lock<WriterFirstMutex> lock(m_service->mutex);
    for (unsigned i = 0; i < count; ++i) {
      OpcItemResult& result = (*results)[i];
      if (itemIds[i] == nullptr || itemIds[i][0] == 0) {
        result.error = OPC_E_INVALIDITEMID;
        continue;
      }
      auto it = m_service->byName.find(itemIds[i]);
      if (it == m_service->byName.end()) {
        result.error = OPC_E_UNKNOWNITEMID;
        continue;
      }
      // Tag ids are 1-based indexes into the tag table.
      const TagInfo& tag = m_service->tags[it->second - 1];
      VARTYPE requested = requestedTypes ? requestedTypes[i] : VARTYPE(VT_EMPTY);
      // The VT_EMPTY used when requestedTypes is null goes through the same check.
      if (!platform::com::IsSupportedVarType(requested)) {
        result.error = OPC_E_BADTYPE;
        continue;
      }
      result.canonicalType = tag.type;
      result.accessRights = tag.accessRights;
      found[i] = it->second;
    }
  }
  bool allGood = true;
  std::lock_guard<std::mutex> lock(m_mutex);
  for (unsigned i = 0; i < count; ++i) {
    OpcItemResult& result = (*results)[i];
    // The per-client limit is checked item by item as handles are handed out, so within one call
    // the items before the limit are added and the later ones fail; validation never meets the
    // limit.
    if (SUCCEEDED(result.error) && add && m_items.size() >= kMaxItemsPerClient) result.error = CONNECT_E_ADVISELIMIT;
    if (FAILED(result.error)) {
      allGood = false;
      continue;
    }
    if (add) {
      // Handles are not reused while the client lives (up to 2^32 adds).
      while (m_nextItemHandle == 0 || m_items.count(m_nextItemHandle) != 0) ++m_nextItemHandle;
      const OPCHANDLE handle = m_nextItemHandle++;
      m_items.emplace(handle, ClientItem{found[i], requestedTypes ? requestedTypes[i] : VARTYPE(VT_EMPTY)});
      result.serverHandle = handle;
    }
  }
  // S_FALSE means some entries failed; each entry's error says which.
  return allGood ? S_OK : S_FALSE;
}

HRESULT Client::AddItems(unsigned count, const wchar_t* const* itemIds, const VARTYPE* requestedTypes,
                         std::vector<OpcItemResult>* results) {
  return CheckItems(count, itemIds, requestedTypes, true, results);
}

HRESULT Client::ValidateItems(unsigned count, const wchar_t* const* itemIds, const VARTYPE* requestedTypes,
                              std::vector<OpcItemResult>* results) {
  return CheckItems(count, itemIds, requestedTypes, false, results);
}

HRESULT Client::RemoveItems(unsigned count, const OPCHANDLE* serverHandles, std::vector<HRESULT>* errors) {
  // A handle named twice in one call fails the second time. Subscriptions keep their own copy of
  // the tag id, so removing an item leaves open subscriptions unchanged.
  if (errors == nullptr || (count > 0 && serverHandles == nullptr) || count > kMaxItemsPerCall) return E_INVALIDARG;
  errors->assign(count, S_OK);
  if (!alive()) return RPC_E_DISCONNECTED;
  bool allGood = true;
  std::lock_guard<std::mutex> lock(m_mutex);
  for (unsigned i = 0; i < count; ++i) {
    if (m_items.erase(serverHandles[i]) == 0) {
      (*errors)[i] = OPC_E_INVALIDHANDLE;
      allGood = false;
    }
  }
  return allGood ? S_OK : S_FALSE;
}

// --- read and write ---------------------------------------------------------

void Client::ConvertStates(const std::vector<loTagPair>& pairs, const std::vector<VARTYPE>& requested,
                           std::vector<OpcItemState>* states) {
  // `requested` and `pairs` must have one entry per state. Only successful values whose type
  // differs from a non-empty requested type are converted.
  std::vector<size_t> which;
  for (size_t i = 0; i < states->size(); ++i) {
    const OpcItemState& state = (*states)[i];
    if (requested[i] != VT_EMPTY && requested[i] != state.value.get()->vt && SUCCEEDED(state.error)) {
      which.push_back(i);
    }
  }
  if (which.empty()) return;
  const loDriver& driver = m_service->driver();
  const size_t n = which.size();
  if (driver.ConvertTags == nullptr) {
    for (size_t i : which) {
      OpcItemState& state = (*states)[i];
      // Converted in place; on failure the item gets the error and bad quality, and the value is
      // kept.
      HRESULT hr = VariantChangeType(state.value.get(), state.value.get(), 0, requested[i]);
      if (FAILED(hr)) {
        state.error = hr;
        state.quality = OPC_QUALITY_BAD;
      }
    }
    return;
  }
  std::vector<loTagPair> subPairs(n);
  std::vector<VARIANT> sources(n), destinations(n);
  std::vector<WORD> qualities(n);
  std::vector<HRESULT> errors(n, S_OK);
  std::vector<VARTYPE> types(n);
  for (size_t k = 0; k < n; ++k) {
    OpcItemState& state = (*states)[which[k]];
    subPairs[k] = pairs[which[k]];
    sources[k] = *state.value.get();  // moved out; put back or cleared below
    // Re-initialising the state's VARIANT leaves sources[k] the only owner of the value's
    // resources.
    VariantInit(state.value.get());
    VariantInit(&destinations[k]);
    qualities[k] = state.quality;
    types[k] = requested[which[k]];
  }
  HRESULT master = S_OK, masterQuality = S_OK;
  loCaller caller = MakeCaller();
  driver.ConvertTags(&caller, static_cast<unsigned>(n), subPairs.data(), destinations.data(), qualities.data(),
                     errors.data(), &master, &masterQuality, sources.data(), types.data(), caller.locale);
  for (size_t k = 0; k < n; ++k) {
    OpcItemState& state = (*states)[which[k]];
    if (subPairs[k].tagHandle == 0) {
      // Not the driver's: convert here.
      HRESULT hr = VariantChangeType(&destinations[k], &sources[k], 0, types[k]);
      if (FAILED(hr)) {
        errors[k] = hr;
        qualities[k] = OPC_QUALITY_BAD;
      }
    }
    *state.value.get() = destinations[k];
    state.quality = qualities[k];
    // Only failures replace the item's error, which was successful when it was selected.
    if (FAILED(errors[k])) state.error = errors[k];
    VariantClear(&sources[k]);
  }
}

HRESULT Client::Read(OpcDataSource source, unsigned count, const OPCHANDLE* serverHandles,
                     std::vector<OpcItemState>* states) {
  // Items that fail the checks below keep a default state carrying only their error.
  if (states == nullptr || (count > 0 && serverHandles == nullptr) || count > kMaxItemsPerCall) return E_INVALIDARG;
  states->clear();
  states->resize(count);
  if (!alive()) return RPC_E_DISCONNECTED;
  // The client's items are copied under m_mutex so the item map is not locked while the tag table
  // is read; an unknown handle leaves tag id 0.
  std::vector<ClientItem> items(count);
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (unsigned i = 0; i < count; ++i) {
      const auto it = m_items.find(serverHandles[i]);
      if (it != m_items.end()) items[i] = it->second;
    }
  }
  std::vector<loTagPair> pairs(count, loTagPair{0, 0});
  std::vector<VARTYPE> requested(count, VT_EMPTY);
  bool allGood = true;
  {
    std::shared_lock<WriterFirstMutex> lock(m_service->mutex);
    for (unsigned i = 0; i < count; ++i) {
      OpcItemState& state = (*states)[i];
      if (items[i].tagId == 0) {
        state.error = OPC_E_INVALIDHANDLE;
        continue;
      }
      const TagInfo* tag = m_service->FindTag(items[i].tagId);
      if (tag == nullptr) {
        state.error = OPC_E_UNKNOWNITEMID;
        continue;
      }
      if ((tag->accessRights & OPC_READABLE) == 0) {
        state.error = OPC_E_BADRIGHTS;
        continue;
      }
      // The cache is indexed by tagId - 1, like the tag table, and the cached value is copied out.
      const CacheSlot& slot = m_service->cache[items[i].tagId - 1];
      VariantCopy(state.value.get(), &slot.value);
      state.quality = slot.quality;
      state.timestamp = m_service->TimeOf(slot);
      state.error = slot.error;
      // Only items that passed these checks get a non-zero pair and take part in the device read
      // and the conversion.
      pairs[i] = loTagPair{items[i].tagId, tag->handle};
      requested[i] = items[i].requestedType;
    }
  }
  const loDriver& driver = m_service->driver();
  if (source == OpcDataSource::kDevice && driver.ReadTags != nullptr) {
    std::vector<unsigned> which;
    for (unsigned i = 0; i < count; ++i) {
      if (pairs[i].tagId != 0) which.push_back(i);
    }
    const size_t n = which.size();
    if (n > 0) {
      std::vector<loTagPair> subPairs(n);
      std::vector<VARIANT> values(n);
      // Defaults the driver may overwrite: bad quality, the current time and no error.
      std::vector<WORD> qualities(n, OPC_QUALITY_BAD);
      std::vector<FILETIME> stamps(n);
      std::vector<HRESULT> errors(n, S_OK);
      std::vector<VARTYPE> types(n);
      for (size_t k = 0; k < n; ++k) {
        subPairs[k] = pairs[which[k]];
        VariantInit(&values[k]);
        types[k] = requested[which[k]];
        GetSystemTimeAsFileTime(&stamps[k]);
      }
      HRESULT master = S_OK;
      loCaller caller = MakeCaller();
      driver.ReadTags(&caller, static_cast<unsigned>(n), subPairs.data(), values.data(), qualities.data(),
                      stamps.data(), errors.data(), &master, types.data(), caller.locale);
      for (size_t k = 0; k < n; ++k) {
        // An entry whose tag id the driver set to 0 takes the driver's value, quality, time and
        // error in place of the cached ones; for any other entry the driver's value is discarded
        // and the cached value stays.
        if (subPairs[k].tagId == 0) {
          OpcItemState& state = (*states)[which[k]];
          VariantClear(state.value.get());
          *state.value.get() = values[k];
          state.quality = qualities[k];
          state.timestamp = stamps[k];
          state.error = errors[k];
        } else {
          VariantClear(&values[k]);
        }
      }
    }
  }
  // Conversion to the requested type runs on cached and device values alike, using the original
  // pairs, whose tag ids the driver did not touch.
  ConvertStates(pairs, requested, states);
  for (const OpcItemState& state : *states) {
    if (FAILED(state.error)) allGood = false;
  }
  return allGood ? S_OK : S_FALSE;
}

HRESULT Client::Write(unsigned count, const OPCHANDLE* serverHandles, const VARIANT* values,
                      std::vector<HRESULT>* errors) {
  // When count > 0, `values` must be given as well as the handles.
  if (errors == nullptr || (count > 0 && (serverHandles == nullptr || values == nullptr)) || count > kMaxItemsPerCall) {
    return E_INVALIDARG;
  }
  errors->assign(count, S_OK);
  if (!alive()) return RPC_E_DISCONNECTED;
  std::vector<loTagId> ids(count, 0);
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (unsigned i = 0; i < count; ++i) {
      const auto it = m_items.find(serverHandles[i]);
      if (it != m_items.end()) ids[i] = it->second.tagId;
    }
  }
  // The items the driver sees: known, writable, with a value of a known type.
  std::vector<unsigned> which;
  std::vector<loTagPair> pairs;
  std::vector<VARTYPE> tagTypes;
  {
    std::shared_lock<WriterFirstMutex> lock(m_service->mutex);
    for (unsigned i = 0; i < count; ++i) {
      if (ids[i] == 0) {
        (*errors)[i] = OPC_E_INVALIDHANDLE;
        continue;
      }
      const TagInfo* tag = m_service->FindTag(ids[i]);
      if (tag == nullptr) {
        (*errors)[i] = OPC_E_UNKNOWNITEMID;
      } else if ((tag->accessRights & OPC_WRITEABLE) == 0) {
        (*errors)[i] = OPC_E_BADRIGHTS;
      } else if (!platform::com::IsSupportedVarType(values[i].vt) || values[i].vt == VT_EMPTY) {
        (*errors)[i] = OPC_E_BADTYPE;
      } else {
        which.push_back(i);
        pairs.push_back(loTagPair{ids[i], tag->handle});
        tagTypes.push_back(tag->type);
      }
    }
  }
  const size_t n = which.size();
  if (n > 0) {
    std::vector<VARIANT> written(n);
    std::vector<HRESULT> driverErrors(n, S_OK);
    for (size_t k = 0; k < n; ++k) {
      VariantInit(&written[k]);
      // The driver gets copies, so the caller's values are never changed.
      VariantCopy(&written[k], &values[which[k]]);
    }
    HRESULT master = S_OK;
    const loDriver& driver = m_service->driver();
    // Without a WriteTags function every accepted item goes straight to the cache.
    if (driver.WriteTags != nullptr) {
      loCaller caller = MakeCaller();
      driver.WriteTags(&caller, static_cast<unsigned>(n), pairs.data(), written.data(), driverErrors.data(), &master);
    }
    // What the driver left is written to the cache, in the tag's type.
    std::vector<loTagValue> records;
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    for (size_t k = 0; k < n; ++k) {
      HRESULT& error = (*errors)[which[k]];
      error = driverErrors[k];
      // A tag id the driver set to 0 marks an item it took; each other successful item is
      // converted to the tag's canonical type and stored with good quality and the current time. A
      // failed conversion becomes that item's error.
      if (pairs[k].tagId != 0 && SUCCEEDED(error)) {
        loTagValue record{};
        VariantInit(&record.value);
        error = VariantChangeType(&record.value, &written[k], 0, tagTypes[k]);
        if (SUCCEEDED(error)) {
          record.timestamp = now;
          record.quality = OPC_QUALITY_GOOD;
          record.tagId = pairs[k].tagId;
          records.push_back(record);
        }
      }
      VariantClear(&written[k]);
    }
    if (!records.empty()) m_service->Update(static_cast<unsigned>(records.size()), records.data(), nullptr);
    // The records' values are cleared only after Update has run.
    for (loTagValue& record : records) VariantClear(&record.value);
  }
  for (HRESULT error : *errors) {
    if (FAILED(error)) return S_FALSE;
  }
  return S_OK;
}

// --- subscriptions ----------------------------------------------------------

HRESULT Client::Subscribe(DWORD updateRateMs, unsigned count, const OPCHANDLE* serverHandles,
                          const OPCHANDLE* clientHandles, IOPCDataCallback* callback, DWORD* subscription,
                          DWORD* revisedRateMs) {
  if (callback == nullptr || subscription == nullptr || (count > 0 && serverHandles == nullptr) ||
      count > kMaxItemsPerCall) {
    return E_INVALIDARG;
  }
  if (!alive()) return RPC_E_DISCONNECTED;
  // Example: with a driver minimum of 0, a request of 0 ms is granted 10 ms and returns
  // OPC_S_UNSUPPORTEDRATE; a request of 500 ms is granted as it is and returns S_OK.
  DWORD minimum = m_service->driver().minUpdateRateMs ? m_service->driver().minUpdateRateMs : kDefaultMinRateMs;
  DWORD granted = std::max(updateRateMs, minimum);
  auto created = std::make_shared<Subscription>();
  created->period = std::chrono::milliseconds(granted);
  created->owner = this;
  created->callback = callback;
  std::vector<loTagId> ids;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Returns before any reference is taken, so failures here need no undo.
    if (m_subscriptions.size() >= kMaxSubscriptionsPerClient) return CONNECT_E_ADVISELIMIT;
    for (unsigned i = 0; i < count; ++i) {
      const OPCHANDLE handle = serverHandles[i];
      const auto it = m_items.find(handle);
      // One unknown handle rejects the whole call.
      if (it == m_items.end()) return E_INVALIDARG;
      const ClientItem& item = it->second;
      created->items.push_back(
          SubscriptionItem{item.tagId, 0, clientHandles ? clientHandles[i] : handle, item.requestedType, 0});
      ids.push_back(item.tagId);
    }
  }
  {
    // A deleted item cannot be subscribed.
    std::shared_lock<WriterFirstMutex> lock(m_service->mutex);
    for (SubscriptionItem& item : created->items) {
      const TagInfo* tag = m_service->FindTag(item.tagId);
      // Still nothing has been taken, so this return also needs no undo.
      if (tag == nullptr) return OPC_E_UNKNOWNITEMID;
      item.tagHandle = tag->handle;
    }
  }
  // Everything the subscription holds is taken before others can see it: an
  // Unsubscribe or Shutdown on another thread may end it as soon as it is
  // listed, and then gives back exactly this.
  callback->AddRef();
  m_service->ChangeSubscribers(ids, +1);
  bool listed = false;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_shutdown.load()) {
      // Ids are handed out under the lock, so each is unique within the client.
      created->id = m_nextSubscription++;
      m_subscriptions.emplace(created->id, created);
      listed = true;
    }
  }
  if (!listed) {  // shut down meanwhile
    // Gives back exactly what was taken above.
    m_service->ChangeSubscribers(ids, -1);
    callback->Release();
    return RPC_E_DISCONNECTED;
  }
  // The notifier learns of the subscription only after it is listed and its references are held.
  m_service->notifier().Add(created);
  *subscription = created->id;
  if (revisedRateMs != nullptr) *revisedRateMs = granted;
  // The granted rate is reported even when it equals the request.
  return granted != updateRateMs ? OPC_S_UNSUPPORTEDRATE : S_OK;
}

HRESULT Client::Unsubscribe(DWORD id) {
  // Removing the entry under the lock lets only one caller end a subscription; an id already ended
  // by Shutdown or by an earlier call gives E_INVALIDARG.
  std::shared_ptr<Subscription> ended;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_subscriptions.find(id);
    if (it == m_subscriptions.end()) return E_INVALIDARG;
    ended = it->second;
    m_subscriptions.erase(it);
  }
  m_service->notifier().Remove(ended);
  std::vector<loTagId> ids;
  for (const SubscriptionItem& item : ended->items) ids.push_back(item.tagId);
  // The same teardown as EndSubscriptions, ending with the callback reference Subscribe took.
  m_service->ChangeSubscribers(ids, -1);
  ended->callback->Release();
  return S_OK;
}

}  // namespace platform::lightopc::detail
