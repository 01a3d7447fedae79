#include "tagdepot/server.h"

#include <algorithm>
#include <iterator>

#include "cbl/process_log.h"
#include "shared/write_data.h"
#include "tagdepot/driver_callbacks.h"
#include "tagdepot/server_state.h"
#include "tagdepot/tag_value.h"

namespace tagdepot {
namespace detail {

constexpr unsigned kEmptyTableRoom = 100;
constexpr unsigned kRebuildRoom = 1000;

// Registers one entry with the current service and keeps the id it got; the
// next cycle publishes its value and quality.
void AddToService(int32_t key, TagEntry& entry) {
  ServerState& state = State();
  loTagId id = 0;
  if (state.service != nullptr) {
    loAddRealTag_aW(state.service, &id, entry.tagHandle, entry.tagName, 0, entry.accessRights, &entry.cacheValue.value,
                    -1.0, 100.0);
  }
  entry.tagId = id;
  entry.cacheValue.tagId = id;
  state.table.markDirty(key, entry);
}

// Fills an entry made for `point` (its handle already set).
void FillPointEntry(TagEntry& entry, const std::wstring& name, const MPInfo& point) {
  SetFixedText(entry.tagName, name);
  entry.accessRights = static_cast<uint32_t>(point.roleType);
  entry.point = point;
  VariantClear(&entry.cacheValue.value);
  MakeTagValue(point, entry.cacheValue);
}

int CreateService(unsigned room) {
  return loServiceCreate(&State().service, &Driver(), room);
}

const BoxInfo* FindBox(const BoxInfoList* catalogue, int32_t boxId) {
  if (catalogue == nullptr) return nullptr;
  for (const BoxInfo& box : *catalogue) {
    if (box.boxId == boxId) return &box;
  }
  return nullptr;
}

bool IsReadable(const TagEntry& entry) {
  return (entry.accessRights & OPC_READABLE) != 0;
}

// Kind 1: every record whose key has no tag yet becomes a tag of the live
// service.
bool UpdataServerDataLocked(const MPInfoMap& points, const BoxInfoList* catalogue) {
  TagTable& table = State().table;
  bool added = false;
  for (const auto& [key, record] : points) {
    if (table.find(key) != nullptr) continue;
    std::wstring name;
    if (const BoxInfo* box = FindBox(catalogue, record.boxId)) {
      name = PointTagName(std::wstring(FixedText(box->boxName)), std::wstring(FixedText(record.groupName)),
                          std::wstring(FixedText(record.monitorName)), record.monitorId);
    }
    TagEntry* entry = table.insertNew(key);
    if (entry == nullptr) continue;
    FillPointEntry(*entry, name, record);
    AddToService(key, *entry);
    cbl::WriteLog(0, "UpdataServerData");
    added = true;
  }
  return added;
}

void ReAddPointTagLocked(int32_t key, const std::wstring& oldName, const MPInfo& oldPoint, const MPInfo& record,
                         loTagHandle handle) {
  const std::wstring name = RenamedTagName(oldName, std::wstring(FixedText(oldPoint.monitorName)),
                                           std::wstring(FixedText(record.monitorName)), record.monitorId);
  TagEntry* entry = State().table.insertWithHandle(key, handle);
  if (entry == nullptr) return;
  FillPointEntry(*entry, name, record);
  AddToService(key, *entry);
  cbl::WriteLog(0, "InitServerData loAddRealTag_aW");
}

// A new name alone: the tag keeps its id, value and subscribers.
void RenamePointTagLocked(TagEntry& entry, const MPInfo& record) {
  const std::wstring name =
      RenamedTagName(std::wstring(FixedText(entry.tagName)), std::wstring(FixedText(entry.point.monitorName)),
                     std::wstring(FixedText(record.monitorName)), record.monitorId);
  ServerState& state = State();
  if (state.service != nullptr && entry.tagId != 0) {
    const int result = lo_rename_tag(state.service, entry.tagId, name.c_str());
    if (result != 0) {
      cbl::WriteLog(1, "rename of tag %u refused (0x%08X): it keeps its name", entry.tagHandle,
                    static_cast<unsigned>(result));
      return;
    }
  }
  SetFixedText(entry.tagName, name);
  std::copy(std::begin(record.monitorName), std::end(record.monitorName), entry.point.monitorName);
  entry.point.intDigits = record.intDigits;
  entry.point.fracDigits = record.fracDigits;
  cbl::WriteLog(0, "InitServerData loAddRealTag_aW");
}

// Kind 2: a changed name renames the tag; a changed access or type re-adds
// it under its handle.
void ChangePointsLocked(const MPInfoMap& points) {
  ServerState& state = State();
  for (const auto& [key, record] : points) {
    TagEntry* entry = state.table.find(key);
    if (entry == nullptr || entry->boxState || !IsReadable(*entry)) continue;
    const MPInfo& old = entry->point;
    const bool sameName = FixedText(old.monitorName) == FixedText(record.monitorName);
    if (old.roleType == record.roleType && old.dataId == record.dataId) {
      if (!sameName) RenamePointTagLocked(*entry, record);
      continue;
    }
    if (state.service != nullptr) lo_del_cfg(state.service, entry->tagId);
    const std::wstring oldName(FixedText(entry->tagName));
    const MPInfo oldPoint = entry->point;
    const loTagHandle handle = entry->tagHandle;
    state.table.erase(key);
    ReAddPointTagLocked(key, oldName, oldPoint, record, handle);
  }
}

// Kind 3: each deleted tag leaves the live service.
bool DeletePointsLocked(const MPInfoMap& points) {
  ServerState& state = State();
  bool deleted = false;
  for (const auto& [key, record] : points) {
    TagEntry* entry = state.table.find(key);
    if (entry == nullptr || entry->boxState || !IsReadable(*entry)) continue;
    if (state.service != nullptr) lo_del_cfg(state.service, entry->tagId);
    state.table.erase(key);
    deleted = true;
  }
  return deleted;
}

// Kinds 0 and 4: value and quality of existing readable tags.
void UpdateValuesLocked(const MPInfoMap& points, bool boxStates) {
  TagTable& table = State().table;
  for (const auto& [key, record] : points) {
    TagEntry* entry = table.find(key);
    if (entry == nullptr || entry->boxState != boxStates || !IsReadable(*entry)) continue;
    table.markDirty(key, *entry);  // a refused update still changes the quality
    if (SetFlagValueForType(entry->cacheValue, record)) {
      cbl::WriteLog(0, boxStates ? "WriteData BOX Status success" : "WriteData SetFlagValueForType success");
    }
  }
}

}  // namespace detail

bool CreateOPCFlagLocked(const BoxInfoList* catalogue) {
  cbl::WriteLog(0, "CreateOPCFlag start");
  TagTable& table = State().table;
  if (catalogue != nullptr) {
    for (const BoxInfo& box : *catalogue) {
      const std::wstring boxName(FixedText(box.boxName));
      for (const MPGroupInfo& group : box.groups) {
        const std::wstring groupName(FixedText(group.groupName));
        for (const auto& [monitorId, point] : group.points) {
          TagEntry* entry = table.insertNew(monitorId);
          if (entry == nullptr) continue;
          detail::FillPointEntry(
              *entry, PointTagName(boxName, groupName, std::wstring(FixedText(point.monitorName)), monitorId), point);
          cbl::WriteLog(0, "CreateOPCFlag insert");
        }
      }
      MPInfo boxPoint{};
      boxPoint.monitorId = box.boxId;
      boxPoint.dataId = 100;
      const uint32_t boxState = static_cast<uint32_t>(box.state);
      std::copy_n(reinterpret_cast<const uint8_t*>(&boxState), sizeof boxState, boxPoint.rawValue);
      TagEntry* entry = table.insertNew(box.boxId);
      if (entry == nullptr) continue;
      detail::FillPointEntry(*entry, BoxStateTagName(boxName), boxPoint);
      // Read-only: a write would reach the platform as a point id.
      entry->accessRights = OPC_READABLE;
      entry->boxState = true;
    }
  }
  cbl::WriteLog(0, "CreateOPCFlag end:%d", 1);
  return true;
}

bool InitServerDataLocked() {
  ServerState& state = State();
  cbl::WriteLog(0, "InitServerData start");
  if (state.service != nullptr) {
    cbl::WriteLog(2, "Driver already initialized!");
    return false;
  }
  const size_t count = state.table.size();
  const int result = detail::CreateService(count == 0 ? detail::kEmptyTableRoom : static_cast<unsigned>(count));
  cbl::WriteLog(2, "loCreate()=%d", result);
  if (result != 0) {
    state.service = nullptr;
    return false;
  }
  for (auto& [key, entry] : state.table.entries()) {
    detail::AddToService(key, entry);
    cbl::WriteLog(0, "InitServerData loAddRealTag_aW");
  }
  state.serving = true;
  cbl::WriteLog(0, "InitServerData end:%d", 1);
  return true;
}

void RebuildServiceLocked() {
  ServerState& state = State();
  if (state.service != nullptr) {
    cbl::WriteLog(2, "Driver already initialized!");
    return;
  }
  cbl::WriteLog(1, "no service while serving: building a new one");
  // Room for the whole table: a fixed 1000 would be too small for large catalogues.
  const unsigned room = static_cast<unsigned>(std::max<size_t>(detail::kRebuildRoom, state.table.size()));
  const int result = detail::CreateService(room);
  cbl::WriteLog(0, "loCreate()=%d", result);
  if (result != 0) {
    state.service = nullptr;
    return;
  }
  // Each tag keeps its value and quality: a rebuild says nothing about the
  // points' state, so it must not turn a bad value good.
  for (auto& [key, entry] : state.table.entries()) {
    detail::AddToService(key, entry);
    entry.cacheValue.error = S_OK;
  }
}

void loDelete() {
  ServerState& state = State();
  loService* service = nullptr;
  {
    std::lock_guard<std::mutex> lock(state.tableMutex);
    state.serving = false;
    if (state.service == nullptr) return;
    service = state.service;
    state.service = nullptr;
    for (auto& [key, entry] : state.table.entries()) VariantClear(&entry.cacheValue.value);
  }
  // Outside the table mutex: ending the clients calls back into the class
  // factory, and the update thread and WriteData need not wait for it.
  const int result = loServiceDestroy(service);
  cbl::WriteLog(0, "loDelete()=%d", result);
}

int32_t ApplyWriteDataLocked(const MPInfoMap& points, int32_t kind, const BoxInfoList* catalogue) {
  ServerState& state = State();
  const bool changesNamespace = kind == kWriteDataAdd || kind == kWriteDataChange || kind == kWriteDataDelete;
  // Only a service lost while serving is rebuilt; changes go to the live one.
  if (changesNamespace && state.serving && state.service == nullptr) RebuildServiceLocked();
  switch (kind) {
    case kWriteDataValues:
      detail::UpdateValuesLocked(points, false);
      return 0;
    case kWriteDataAdd:
      return detail::UpdataServerDataLocked(points, catalogue) ? 1 : 0;
    case kWriteDataChange:
      detail::ChangePointsLocked(points);
      return 0;
    case kWriteDataDelete:
      return detail::DeletePointsLocked(points) ? 3 : 0;
    case kWriteDataBoxStates:
      detail::UpdateValuesLocked(points, true);
      return 0;
    case kWriteDataNone:  // WriteData logs it; nothing else changes
    default:
      return 0;
  }
}

}  // namespace tagdepot
