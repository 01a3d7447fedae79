#include "tagdepot/server.h"

#include <algorithm>

#include "cbl/process_log.h"
#include "shared/write_data.h"
#include "tagdepot/driver_callbacks.h"
#include "tagdepot/server_state.h"
#include "tagdepot/tag_value.h"

namespace tagdepot {
namespace detail {

constexpr unsigned kEmptyTableRoom = 100;
constexpr unsigned kRebuildRoom = 1000;

// Registers one entry with the current service and keeps the id it got.
void AddToService(TagEntry& entry) {
  ServerState& state = State();
  loTagId id = 0;
  if (state.service != nullptr) {
    loAddRealTag_aW(state.service, &id, entry.tagHandle, entry.tagName, 0, entry.accessRights, &entry.cacheValue.value,
                    -1.0, 100.0);
  }
  entry.tagId = id;
  entry.cacheValue.tagId = id;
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

void DestroyServiceLocked() {
  ServerState& state = State();
  if (state.service == nullptr) return;
  loServiceDestroy(state.service);
  state.service = nullptr;
}

// Kind 1: every record whose key has no tag yet becomes a tag; one rebuild
// after all of them.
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
    AddToService(*entry);
    cbl::WriteLog(0, "UpdataServerData");
    added = true;
  }
  if (added && State().serving) {
    DestroyServiceLocked();
    RebuildServiceLocked();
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
  AddToService(*entry);
  cbl::WriteLog(0, "InitServerData loAddRealTag_aW");
}

// Kind 2: a changed name, access or type re-adds the tag under its handle.
void ChangePointsLocked(const MPInfoMap& points) {
  ServerState& state = State();
  for (const auto& [key, record] : points) {
    TagEntry* entry = state.table.find(key);
    if (entry == nullptr || entry->boxState || !IsReadable(*entry)) continue;
    const MPInfo& old = entry->point;
    if (FixedText(old.monitorName) == FixedText(record.monitorName) && old.roleType == record.roleType &&
        old.dataId == record.dataId) {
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

// Kind 3: each deleted tag leaves the service, which is then rebuilt.
bool DeletePointsLocked(const MPInfoMap& points) {
  ServerState& state = State();
  bool deleted = false;
  for (const auto& [key, record] : points) {
    TagEntry* entry = state.table.find(key);
    if (entry == nullptr || entry->boxState || !IsReadable(*entry)) continue;
    if (state.service != nullptr) lo_del_cfg(state.service, entry->tagId);
    state.table.erase(key);
    if (state.serving) {
      DestroyServiceLocked();
      RebuildServiceLocked();
    }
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
      entry->accessRights = OPC_READABLE | OPC_WRITEABLE;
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
    detail::AddToService(entry);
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
    detail::AddToService(entry);
    entry.cacheValue.error = S_OK;
  }
}

void loDelete() {
  ServerState& state = State();
  std::lock_guard<std::mutex> lock(state.tableMutex);
  state.serving = false;
  if (state.service == nullptr) return;
  const int result = loServiceDestroy(state.service);
  cbl::WriteLog(0, "loDelete()=%d", result);
  for (auto& [key, entry] : state.table.entries()) VariantClear(&entry.cacheValue.value);
  state.service = nullptr;
}

int32_t ApplyWriteDataLocked(const MPInfoMap& points, int32_t kind, const BoxInfoList* catalogue) {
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
