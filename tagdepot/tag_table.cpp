/*
 * Keeps the key-to-entry map and the handle-to-key index in step: an insert checks both before
 * changing either, and erase removes from both.
 */
#include "tagdepot/tag_table.h"

namespace tagdepot {

TagEntry* TagTable::insertNew(int32_t key) {
  // Post-increment spends the handle before insertWithHandle can refuse the key.
  const loTagHandle handle = m_nextHandle++;
  return insertWithHandle(key, handle);
}

TagEntry* TagTable::insertWithHandle(int32_t key, loTagHandle handle) {
  // Both checks run before try_emplace, so a refused insert leaves the map and the index
  // unchanged.
  if (handle == 0 || m_keyByHandle.count(handle) != 0) return nullptr;
  const auto [it, inserted] = m_entries.try_emplace(key);
  if (!inserted) return nullptr;
  it->second.tagHandle = handle;
  m_keyByHandle.emplace(handle, key);
  // Example: inserting handle 50 while the next handle is 10 moves it to 51, so later insertNew
  // calls never repeat 50.
  if (handle >= m_nextHandle) m_nextHandle = handle + 1;
  return &it->second;
}

void TagTable::erase(int32_t key) {
  const auto it = m_entries.find(key);
  if (it == m_entries.end()) return;
  m_keyByHandle.erase(it->second.tagHandle);
  m_entries.erase(it);
}

void TagTable::markDirty(int32_t key, TagEntry& entry) {
  // The flag keeps a key from being listed twice before the update cycle clears it.
  if (entry.dirty) return;
  entry.dirty = true;
  m_dirtyKeys.push_back(key);
}

TagEntry* TagTable::find(int32_t key) {
  const auto it = m_entries.find(key);
  return it == m_entries.end() ? nullptr : &it->second;
}

TagEntry* TagTable::findByHandle(loTagHandle handle, int32_t* key) {
  const auto it = m_keyByHandle.find(handle);
  if (it == m_keyByHandle.end()) return nullptr;
  if (key != nullptr) *key = it->second;
  return find(it->second);
}

}  // namespace tagdepot
