// Inside the toolkit: a service's tag table and value cache, shared by the
// toolkit's public calls (lightopc.cpp), its client objects (client.cpp) and
// its subscription notifier (notifier.cpp).
//
// Locking: `mutex` guards the tag table and the cache; loCacheUpdate takes it
// exclusively once per batch, readers take it shared, and a waiting writer
// goes before new readers. No driver callback and no client callback ever
// runs while it is held.
//
// Tag ids are never reused: a deleted tag's slot keeps its place but gives
// up its name and value.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/lightopc/lightopc.h"
#include "platform/lightopc/opc_client.h"
#include "platform/lightopc/writer_first_mutex.h"

namespace platform::lightopc::detail {

class Client;
class Notifier;

struct TagInfo {
  std::wstring name;
  loTagHandle handle = 0;
  unsigned accessRights = 0;
  VARTYPE type = VT_EMPTY;
  double rangeLow = 0;
  double rangeHigh = 0;
  bool live = false;
};

struct CacheSlot {
  VARIANT value;
  FILETIME timestamp;   // read through Service::TimeOf
  uint64_t stampEpoch;  // Service::stampEpoch when the value was stored
  HRESULT error;
  WORD quality;
  uint64_t changeSeq;    // cache sequence number of the last change of value or quality
  uint32_t subscribers;  // active subscriptions holding the tag
};

class Service : public std::enable_shared_from_this<Service> {
 public:
  Service(const loDriver& driver, unsigned maxTags);
  ~Service();

  const loDriver& driver() const { return m_driver; }
  // The handle callbacks name; nullptr once the service is destroyed.
  loService* handle() const { return m_handle.load(); }
  void set_handle(loService* handle) { m_handle.store(handle); }

  int AddTag(loTagId* tagId, loTagHandle handle, const wchar_t* name, unsigned accessRights, const VARIANT* value,
             double rangeLow, double rangeHigh);
  int DeleteTag(loTagId tagId);
  int RenameTag(loTagId tagId, const wchar_t* name);
  int Update(unsigned count, loTagValue* values, const FILETIME* timestamp);
  // Every tag reads with `time` from now on, until its next update.
  void Stamp(const FILETIME& time);
  // The time a slot reads with. Hold `mutex`.
  FILETIME TimeOf(const CacheSlot& slot) const { return slot.stampEpoch < stampEpoch ? stampTime : slot.timestamp; }

  // Every client ends; new ones are refused.
  void Destroy();
  bool destroyed() const { return m_destroyed.load(); }

  // False (and the client is not attached) once the service is destroyed.
  bool AttachClient(Client* client);
  void DetachClient(Client* client);
  // A snapshot of the attached clients, each with a reference added to the
  // client object itself (TryAddRef): drop it with inner()->Release().
  std::vector<Client*> ClientsSnapshot();

  // Read access to the table and cache: hold `mutex` (shared) while using them.
  mutable WriterFirstMutex mutex;
  std::vector<TagInfo> tags;                         // tags[id - 1]
  std::vector<CacheSlot> cache;                      // cache[id - 1]
  std::unordered_map<std::wstring, loTagId> byName;  // live tags only
  size_t liveTags = 0;
  uint64_t cacheSeq = 0;
  FILETIME lastUpdate{};
  FILETIME startTime{};
  uint64_t stampEpoch = 0;  // counts Stamp calls
  FILETIME stampTime{};     // the last Stamp's time

  // Looks up a live tag; nullptr when unknown or deleted. Hold `mutex`.
  const TagInfo* FindTag(loTagId id) const;

  // Adds `delta` subscribers to each tag and tells the driver. Takes `mutex`.
  void ChangeSubscribers(const std::vector<loTagId>& ids, int delta);

  Notifier& notifier() { return *m_notifier; }

  // Sends the namespace changes gathered so far to every attached client
  // (the notifier's thread calls it).
  void FlushNamespace();

 private:
  // Gathers a namespace change for the attached clients; none attached, it
  // is not kept (a client browses when it attaches).
  void NoteNamespace(const std::function<void(OpcNamespaceChange&)>& note);

  loDriver m_driver;
  std::atomic<loService*> m_handle{nullptr};
  std::atomic<bool> m_destroyed{false};
  std::mutex m_clientsMutex;
  std::vector<Client*> m_clients;
  std::atomic<size_t> m_clientCount{0};
  std::mutex m_namespaceMutex;
  OpcNamespaceChange m_namespace;  // guarded by m_namespaceMutex
  std::unique_ptr<Notifier> m_notifier;
};

// The service behind a handle; loService* is a pointer to this holder.
struct ServiceHolder {
  std::shared_ptr<Service> service;
};

}  // namespace platform::lightopc::detail

struct loService : platform::lightopc::detail::ServiceHolder {};
