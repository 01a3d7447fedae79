// The tag table: one entry per OPC tag, keyed by monitorId for point tags
// and by boxId for box-state tags (one key space; the first entry keeps a
// key). Entries changed since the last update cycle are listed, so the
// cycle costs what changed. Tag handles are unique among the entries and never reused while the
// table lives, so a client write finds its tag by handle.
//
// Not thread-safe: every access happens under the library's table mutex.
#pragma once

#include <cstdint>
#include <map>
#include <unordered_map>
#include <vector>

#include "platform/lightopc/lightopc.h"
#include "shared/catalog.h"
#include "tagdepot/tag_names.h"

namespace tagdepot {

struct TagEntry {
  // First, so the update thread's pass touches little more than the map
  // node's own header for each tag.
  loTagValue cacheValue{};             // what the update thread publishes; owns its VARIANT
  wchar_t tagName[kTagNameSize] = {};  // the OPC item name
  uint32_t accessRights = 0;           // bit 0 readable, bit 1 writable
  loTagId tagId = 0;                   // from loAddRealTag_aW; 0 while not in a service
  loTagHandle tagHandle = 0;           // our handle, handed back by the toolkit
  MPInfo point{};                      // the record the tag was made from
  bool boxState = false;               // a box-state tag (updated by box-state pushes only)
  bool dirty = false;                  // changed since the update thread last published it

  TagEntry() { VariantInit(&cacheValue.value); }
  ~TagEntry() { VariantClear(&cacheValue.value); }
  TagEntry(const TagEntry&) = delete;
  TagEntry& operator=(const TagEntry&) = delete;
};

class TagTable {
 public:
  using Map = std::map<int32_t, TagEntry>;

  // A new empty entry under `key` with the next handle. The handle is used
  // up even when `key` is taken, in which case the result is null.
  TagEntry* insertNew(int32_t key);
  // A new empty entry under `key` with a given handle (a re-added tag keeps
  // its handle); null when the key or the handle is taken.
  TagEntry* insertWithHandle(int32_t key, loTagHandle handle);
  void erase(int32_t key);

  // Notes that the entry's value record changed, so the next update cycle
  // publishes it.
  void markDirty(int32_t key, TagEntry& entry);
  // The keys marked since the last call, each once; their flags are cleared
  // as the caller publishes them (keys of erased entries may appear).
  std::vector<int32_t>& dirtyKeys() { return m_dirtyKeys; }

  TagEntry* find(int32_t key);
  // The entry holding `handle`, its key in *key; null when none.
  TagEntry* findByHandle(loTagHandle handle, int32_t* key);

  Map& entries() { return m_entries; }
  size_t size() const { return m_entries.size(); }

 private:
  Map m_entries;
  std::unordered_map<loTagHandle, int32_t> m_keyByHandle;
  std::vector<int32_t> m_dirtyKeys;
  loTagHandle m_nextHandle = 1;
};

}  // namespace tagdepot
