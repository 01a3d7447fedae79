/*
 * Maintains a service's tag table and value cache. AddTag, DeleteTag and RenameTag change the
 * table under the exclusive lock, then queue a namespace change for the attached clients. Update
 * merges batches of driver values into the cache, marking changed slots with one new sequence
 * number per batch; the notifier is signalled after the lock is released and only when a
 * subscribed tag changed. Queued namespace changes wait in m_namespace under their own mutex until
 * FlushNamespace hands them to a referenced snapshot of the clients. Destroy refuses new clients,
 * shuts down attached ones, then stops the notifier.
 */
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
  // Values of different types are never equal, so a type change always counts as a change.
  if (a.vt != b.vt) return false;
  if (a.vt == VT_BSTR) {
    // Strings compare by length, then by characters. A null BSTR has length 0 and matches an empty
    // one; L"ab" against L"abc" fails on the length alone.
    unsigned length = SysStringLen(a.bstrVal);
    return length == SysStringLen(b.bstrVal) &&
           (length == 0 || std::memcmp(a.bstrVal, b.bstrVal, length * sizeof(wchar_t)) == 0);
  }
  // Unused bytes of the union are not compared: each type has its own width.
  switch (a.vt) {
    case VT_EMPTY:
      return true;
    // 2-byte types compare only uiVal.
    case VT_I2:
    case VT_UI2:
    case VT_BOOL:
      return a.uiVal == b.uiVal;
    // 4-byte types compare only ulVal.
    case VT_I4:
    case VT_UI4:
    case VT_R4:
      return a.ulVal == b.ulVal;
    // Every other type compares all 8 bytes of ullVal.
    default:
      return a.ullVal == b.ullVal;
  }
}

}  // namespace

Service::Service(const loDriver& driver, unsigned maxTags) : m_driver(driver) {
  tags.reserve(maxTags);
  cache.reserve(maxTags);
  GetSystemTimeAsFileTime(&startTime);
  // The notifier is built last, once the rest of the service it is given is set up.
  m_notifier = std::make_unique<Notifier>(*this);
}

Service::~Service() {
  // The notifier is destroyed before the cached VARIANTs are cleared.
  m_notifier.reset();
  for (CacheSlot& slot : cache) VariantClear(&slot.value);
}

const TagInfo* Service::FindTag(loTagId id) const {
  // Ids are 1-based: id n lives at tags[n - 1]. Id 0, ids past the end and deleted tags give
  // nullptr.
  if (id == 0 || id > tags.size()) return nullptr;
  const TagInfo& tag = tags[id - 1];
  return tag.live ? &tag : nullptr;
}

// A name a tag may take: 1 to kMaxNameChars characters. Its length, or 0.
size_t ValidNameLength(const wchar_t* name) {
  if (name == nullptr) return 0;
  // The scan stops at 256 characters, so a 300-character name gives 256, which exceeds the limit
  // and returns 0.
  const size_t length = wcsnlen(name, kMaxNameChars + 1);
  return length > kMaxNameChars ? 0 : length;
}

int Service::AddTag(loTagId* tagId, loTagHandle handle, const wchar_t* name, unsigned accessRights,
                    const VARIANT* value, double rangeLow, double rangeHigh) {
  if (tagId == nullptr) return E_INVALIDARG;
  *tagId = 0;
  if (value == nullptr || !platform::com::IsSupportedVarType(value->vt)) return E_INVALIDARG;
  const size_t length = ValidNameLength(name);
  if (length == 0) return E_INVALIDARG;
  TagInfo tag;
  tag.name.assign(name, length);
  tag.handle = handle;
  tag.accessRights = accessRights;
  // The first value fixes the tag's type. Update converts later values to it.
  tag.type = value->vt;
  tag.rangeLow = rangeLow;
  tag.rangeHigh = rangeHigh;
  tag.live = true;
  CacheSlot slot{};
  VariantInit(&slot.value);
  // The value is copied before the lock is taken, to keep the exclusive section short.
  if (FAILED(VariantCopy(&slot.value, value))) return E_OUTOFMEMORY;
  // A new tag reads with bad quality until its first Update.
  slot.quality = OPC_QUALITY_BAD;

  {
    std::unique_lock<WriterFirstMutex> lock(mutex);
    if (byName.count(tag.name) != 0) {
      // The slot was never stored, so its copy must be freed here.
      VariantClear(&slot.value);
      return OPC_E_DUPLICATENAME;
    }
    // The new slot gets the current stamp epoch, so TimeOf reads its own zeroed timestamp until
    // the next Stamp or Update.
    slot.changeSeq = ++cacheSeq;
    slot.stampEpoch = stampEpoch;
    tags.push_back(std::move(tag));
    cache.push_back(slot);
    // The id is the new table size; the third tag added gets id 3.
    loTagId id = static_cast<loTagId>(tags.size());
    byName.emplace(tags.back().name, id);
    ++liveTags;
    *tagId = id;
  }
  // Built from the arguments outside the lock, not from tags.back(), which another writer may move
  // once the lock is released.
  NoteNamespace([&](OpcNamespaceChange& change) { change.added.emplace_back(name, length); });
  return 0;
}

int Service::DeleteTag(loTagId tagId) {
  std::wstring name;
  bool subscribed;
  {
    std::unique_lock<WriterFirstMutex> lock(mutex);
    // A tag already deleted is rejected, so deleting the same id twice gives E_INVALIDARG.
    if (tagId == 0 || tagId > tags.size() || !tags[tagId - 1].live) return E_INVALIDARG;
    TagInfo& tag = tags[tagId - 1];
    tag.live = false;
    byName.erase(tag.name);
    --liveTags;
    // The id stays taken; the name and value go.
    name.swap(tag.name);
    // Frees the emptied string's buffer, since the slot is kept for good.
    tag.name.shrink_to_fit();
    // Subscribers see the item go bad once.
    CacheSlot& slot = cache[tagId - 1];
    VariantClear(&slot.value);
    // Reads of the deleted id now report OPC_E_UNKNOWNITEMID with bad quality.
    slot.error = OPC_E_UNKNOWNITEMID;
    slot.quality = OPC_QUALITY_BAD;
    slot.changeSeq = ++cacheSeq;
    subscribed = slot.subscribers > 0;
  }
  if (subscribed) m_notifier->Signal();
  NoteNamespace([&](OpcNamespaceChange& change) { change.removed.push_back(std::move(name)); });
  return 0;
}

int Service::RenameTag(loTagId tagId, const wchar_t* name) {
  const size_t length = ValidNameLength(name);
  if (length == 0) return E_INVALIDARG;
  std::wstring newName(name, length);
  std::wstring oldName;
  {
    std::unique_lock<WriterFirstMutex> lock(mutex);
    if (tagId == 0 || tagId > tags.size() || !tags[tagId - 1].live) return E_INVALIDARG;
    TagInfo& tag = tags[tagId - 1];
    // Renaming a tag to its own name succeeds without a namespace event.
    if (tag.name == newName) return 0;
    // The new name clashes with another live tag.
    if (byName.count(newName) != 0) return OPC_E_DUPLICATENAME;
    byName.erase(tag.name);
    byName.emplace(newName, tagId);
    oldName = std::move(tag.name);
    tag.name = newName;
  }
  NoteNamespace(
      [&](OpcNamespaceChange& change) { change.renamed.emplace_back(std::move(oldName), std::move(newName)); });
  return 0;
}

void Service::NoteNamespace(const std::function<void(OpcNamespaceChange&)>& note) {
  // With no client attached the change is discarded without taking the namespace mutex.
  if (m_clientCount.load() == 0) return;
  {
    std::lock_guard<std::mutex> lock(m_namespaceMutex);
    note(m_namespace);
  }
  // The notifier is told outside m_namespaceMutex.
  m_notifier->NamespaceChanged();
}

void Service::FlushNamespace() {
  OpcNamespaceChange change;
  {
    std::lock_guard<std::mutex> lock(m_namespaceMutex);
    // Takes every gathered change and leaves the pending set empty for the next round.
    std::swap(change, m_namespace);
  }
  if (change.added.empty() && change.removed.empty() && change.renamed.empty()) return;
  for (Client* client : ClientsSnapshot()) {
    client->NotifyNamespace(change);
    // Drops the reference the snapshot took.
    client->inner()->Release();
  }
}

void Service::Stamp(const FILETIME& time) {
  std::unique_lock<WriterFirstMutex> lock(mutex);
  // Bumping the epoch makes every slot stored earlier read stampTime through TimeOf, without
  // touching each slot. For example, a slot stored at epoch 3 reads stampTime after the epoch
  // becomes 4, until Update stores it again.
  ++stampEpoch;
  stampTime = time;
  lastUpdate = time;
}

int Service::Update(unsigned count, loTagValue* values, const FILETIME* timestamp) {
  // An empty batch changes nothing, lastUpdate included.
  if (count == 0 || values == nullptr) return 0;
  int taken = 0;
  bool subscribedChanged = false;
  {
    std::unique_lock<WriterFirstMutex> lock(mutex);
    // The whole batch shares one number. With cacheSeq at 10, changed slots get 11 and cacheSeq
    // becomes 11; a batch with no change leaves it at 10.
    const uint64_t seq = cacheSeq + 1;
    bool anyChange = false;
    const size_t tagCount = tags.size();
    for (unsigned i = 0; i < count; ++i) {
      const loTagValue& record = values[i];
      const loTagId id = record.tagId;
      // Unknown and deleted ids are skipped and not counted in the returned total.
      if (id == 0 || id > tagCount) continue;
      const TagInfo& tag = tags[id - 1];
      if (!tag.live) continue;
      CacheSlot& slot = cache[id - 1];
      // The time and epoch are refreshed even when the value is unchanged.
      slot.timestamp = timestamp ? *timestamp : record.timestamp;
      slot.stampEpoch = stampEpoch;
      if (record.value.vt == tag.type) {
        // An unchanged value with unchanged quality only refreshes the error and gets no new
        // sequence number.
        if (SameValue(slot.value, record.value) && slot.quality == record.quality) {
          slot.error = record.error;
          ++taken;
          continue;
        }
        if (tag.type == VT_BSTR) {
          // A string whose copy fails is skipped and not counted.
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
        // An unsupported type fails with DISP_E_BADVARTYPE without any attempt to convert it.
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
          // The converted VARIANT's contents now belong to the slot.
          slot.value = converted;
          slot.error = record.error;
          slot.quality = record.quality;
        } else {
          // The same conversion failure twice in a row is not a new change, but it is still
          // counted.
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
  // Signalling waits until the lock is released.
  if (subscribedChanged) m_notifier->Signal();
  return taken;
}

void Service::ChangeSubscribers(const std::vector<loTagId>& ids, int delta) {
  std::vector<loTagPair> pairs;
  std::vector<unsigned> counts;
  {
    std::unique_lock<WriterFirstMutex> lock(mutex);
    for (loTagId id : ids) {
      if (id == 0 || id > cache.size()) continue;
      CacheSlot& slot = cache[id - 1];
      // The sum is taken in 64 bits and stored in 32; one subscriber with a delta of -1 gives 0.
      slot.subscribers = static_cast<uint32_t>(static_cast<int64_t>(slot.subscribers) + delta);
      // Ids out of range are skipped and not reported to the driver. Deleted tags, still in range,
      // are reported.
      pairs.push_back(loTagPair{id, tags[id - 1].handle});
      counts.push_back(slot.subscribers);
    }
  }
  // The driver is called outside the lock with each tag's new count.
  if (m_driver.SubscribeTags != nullptr && !pairs.empty()) {
    // handle() is nullptr once Destroy has run.
    loCaller caller{handle(), m_driver.driverContext, LOCALE_USER_DEFAULT, nullptr};
    m_driver.SubscribeTags(&caller, static_cast<unsigned>(pairs.size()), pairs.data(), counts.data());
  }
}

bool Service::AttachClient(Client* client) {
  std::lock_guard<std::mutex> lock(m_clientsMutex);
  // Checked under the same lock Destroy sets the flag under, so no client is attached after
  // Destroy's snapshot.
  if (m_destroyed.load()) return false;
  m_clients.push_back(client);
  // Mirrored in an atomic so NoteNamespace can test it without this lock.
  m_clientCount = m_clients.size();
  return true;
}

void Service::DetachClient(Client* client) {
  std::lock_guard<std::mutex> lock(m_clientsMutex);
  std::erase(m_clients, client);
  m_clientCount = m_clients.size();
}

std::vector<Client*> Service::ClientsSnapshot() {
  std::lock_guard<std::mutex> lock(m_clientsMutex);
  std::vector<Client*> alive;
  for (Client* client : m_clients) {
    // Clients whose TryAddRef fails are left out of the snapshot.
    if (client->TryAddRef()) alive.push_back(client);
  }
  return alive;
}

void Service::Destroy() {
  {
    // Under the clients' lock: a client being attached now is either in the
    // snapshot below or refused.
    std::lock_guard<std::mutex> lock(m_clientsMutex);
    m_destroyed.store(true);
  }
  // From here on, handle() gives nullptr to anyone who asks.
  m_handle.store(nullptr);
  for (Client* client : ClientsSnapshot()) {
    client->Shutdown("Service destroyed");
    client->inner()->Release();  // the reference TryAddRef took, never the outer object's
  }
  // The notifier stops only after every client in the snapshot has been shut down.
  m_notifier->Stop();
}

}  // namespace platform::lightopc::detail
