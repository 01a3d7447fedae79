#include "platform/lightopc/service.h"

#include <cstring>

#include "platform/lightopc/client.h"
#include "platform/lightopc/notifier.h"

namespace platform::lightopc::detail {
namespace {

// Item names hold at most 255 characters.
constexpr size_t kMaxNameChars = 255;

// True when two values of the same supported type hold the same value.
bool SameValue(const VARIANT& a, const VARIANT& b) {
  if (a.vt != b.vt) return false;
  if (a.vt == VT_BSTR) {
    unsigned length = SysStringLen(a.bstrVal);
    return length == SysStringLen(b.bstrVal) &&
           (length == 0 || std::memcmp(a.bstrVal, b.bstrVal, length * sizeof(wchar_t)) == 0);
  }
  // Unused bytes of the union are not compared: each type has its own width.
  switch (a.vt) {
    case VT_EMPTY:
      return true;
    case VT_I2:
    case VT_UI2:
    case VT_BOOL:
      return a.uiVal == b.uiVal;
    case VT_I4:
    case VT_UI4:
    case VT_R4:
      return a.ulVal == b.ulVal;
    default:
      return a.ullVal == b.ullVal;
  }
}

}  // namespace

Service::Service(const loDriver& driver, unsigned maxTags) : m_driver(driver) {
  tags.reserve(maxTags);
  cache.reserve(maxTags);
  GetSystemTimeAsFileTime(&startTime);
  m_notifier = std::make_unique<Notifier>(*this);
}

Service::~Service() {
  m_notifier.reset();
  for (CacheSlot& slot : cache) VariantClear(&slot.value);
}

const TagInfo* Service::FindTag(loTagId id) const {
  if (id == 0 || id > tags.size()) return nullptr;
  const TagInfo& tag = tags[id - 1];
  return tag.live ? &tag : nullptr;
}

int Service::AddTag(loTagId* tagId, loTagHandle handle, const wchar_t* name, unsigned accessRights,
                    const VARIANT* value, double rangeLow, double rangeHigh) {
  if (tagId == nullptr) return E_INVALIDARG;
  *tagId = 0;
  if (name == nullptr || value == nullptr || !platform::com::IsSupportedVarType(value->vt)) return E_INVALIDARG;
  size_t length = wcsnlen(name, kMaxNameChars + 1);
  if (length == 0 || length > kMaxNameChars) return E_INVALIDARG;
  TagInfo tag;
  tag.name.assign(name, length);
  tag.handle = handle;
  tag.accessRights = accessRights;
  tag.type = value->vt;
  tag.rangeLow = rangeLow;
  tag.rangeHigh = rangeHigh;
  tag.live = true;
  CacheSlot slot{};
  VariantInit(&slot.value);
  if (FAILED(VariantCopy(&slot.value, value))) return E_OUTOFMEMORY;
  slot.quality = OPC_QUALITY_BAD;

  std::unique_lock<std::shared_mutex> lock(mutex);
  if (byName.count(tag.name) != 0) {
    VariantClear(&slot.value);
    return OPC_E_DUPLICATENAME;
  }
  slot.changeSeq = ++cacheSeq;
  tags.push_back(std::move(tag));
  cache.push_back(slot);
  loTagId id = static_cast<loTagId>(tags.size());
  byName.emplace(tags.back().name, id);
  ++liveTags;
  *tagId = id;
  return 0;
}

int Service::DeleteTag(loTagId tagId) {
  std::unique_lock<std::shared_mutex> lock(mutex);
  if (tagId == 0 || tagId > tags.size() || !tags[tagId - 1].live) return E_INVALIDARG;
  TagInfo& tag = tags[tagId - 1];
  tag.live = false;
  byName.erase(tag.name);
  --liveTags;
  // Subscribers see the item go bad once.
  CacheSlot& slot = cache[tagId - 1];
  slot.error = OPC_E_UNKNOWNITEMID;
  slot.quality = OPC_QUALITY_BAD;
  slot.changeSeq = ++cacheSeq;
  bool subscribed = slot.subscribers > 0;
  lock.unlock();
  if (subscribed) m_notifier->Signal();
  return 0;
}

int Service::Update(unsigned count, loTagValue* values, const FILETIME* timestamp) {
  if (count == 0 || values == nullptr) return 0;
  int taken = 0;
  bool subscribedChanged = false;
  {
    std::unique_lock<std::shared_mutex> lock(mutex);
    const uint64_t seq = cacheSeq + 1;
    bool anyChange = false;
    const size_t tagCount = tags.size();
    for (unsigned i = 0; i < count; ++i) {
      const loTagValue& record = values[i];
      const loTagId id = record.tagId;
      if (id == 0 || id > tagCount) continue;
      const TagInfo& tag = tags[id - 1];
      if (!tag.live) continue;
      CacheSlot& slot = cache[id - 1];
      slot.timestamp = timestamp ? *timestamp : record.timestamp;
      if (record.value.vt == tag.type) {
        if (SameValue(slot.value, record.value) && slot.quality == record.quality) {
          slot.error = record.error;
          ++taken;
          continue;
        }
        if (tag.type == VT_BSTR) {
          if (FAILED(VariantCopy(&slot.value, &record.value))) continue;
        } else {
          slot.value = record.value;
        }
        slot.error = record.error;
        slot.quality = record.quality;
      } else {
        // A value of another type is converted; one that cannot be leaves the
        // old value with a bad quality.
        VARIANT converted;
        VariantInit(&converted);
        HRESULT hr = platform::com::IsSupportedVarType(record.value.vt)
                         ? VariantChangeType(&converted, &record.value, 0, tag.type)
                         : DISP_E_BADVARTYPE;
        if (SUCCEEDED(hr)) {
          bool same = SameValue(slot.value, converted) && slot.quality == record.quality;
          if (same) {
            VariantClear(&converted);
            slot.error = record.error;
            ++taken;
            continue;
          }
          VariantClear(&slot.value);
          slot.value = converted;
          slot.error = record.error;
          slot.quality = record.quality;
        } else {
          if (slot.quality == OPC_QUALITY_BAD && slot.error == hr) {
            ++taken;
            continue;
          }
          slot.error = hr;
          slot.quality = OPC_QUALITY_BAD;
        }
      }
      slot.changeSeq = seq;
      anyChange = true;
      if (slot.subscribers > 0) subscribedChanged = true;
      ++taken;
    }
    if (anyChange) cacheSeq = seq;
    if (timestamp) {
      lastUpdate = *timestamp;
    } else {
      GetSystemTimeAsFileTime(&lastUpdate);
    }
  }
  if (subscribedChanged) m_notifier->Signal();
  return taken;
}

void Service::ChangeSubscribers(const std::vector<loTagId>& ids, int delta) {
  std::vector<loTagPair> pairs;
  std::vector<unsigned> counts;
  {
    std::unique_lock<std::shared_mutex> lock(mutex);
    for (loTagId id : ids) {
      if (id == 0 || id > cache.size()) continue;
      CacheSlot& slot = cache[id - 1];
      slot.subscribers = static_cast<uint32_t>(static_cast<int64_t>(slot.subscribers) + delta);
      pairs.push_back(loTagPair{id, tags[id - 1].handle});
      counts.push_back(slot.subscribers);
    }
  }
  if (m_driver.SubscribeTags != nullptr && !pairs.empty()) {
    loCaller caller{handle(), m_driver.driverContext, LOCALE_USER_DEFAULT, nullptr};
    m_driver.SubscribeTags(&caller, static_cast<unsigned>(pairs.size()), pairs.data(), counts.data());
  }
}

void Service::AttachClient(Client* client) {
  std::lock_guard<std::mutex> lock(m_clientsMutex);
  m_clients.push_back(client);
}

void Service::DetachClient(Client* client) {
  std::lock_guard<std::mutex> lock(m_clientsMutex);
  std::erase(m_clients, client);
}

std::vector<Client*> Service::ClientsSnapshot() {
  std::lock_guard<std::mutex> lock(m_clientsMutex);
  std::vector<Client*> alive;
  for (Client* client : m_clients) {
    if (client->TryAddRef()) alive.push_back(client);
  }
  return alive;
}

void Service::Destroy() {
  m_destroyed.store(true);
  m_handle.store(nullptr);
  for (Client* client : ClientsSnapshot()) {
    client->Shutdown("Service destroyed");
    client->inner()->Release();  // the reference TryAddRef took, never the outer object's
  }
  m_notifier->Stop();
}

}  // namespace platform::lightopc::detail
