/*
 * Builds tag names by joining parts with fixed separators; RenamedTagName first matches the exact
 * old tail and only otherwise searches for separators.
 */
#include "tagdepot/tag_names.h"

namespace tagdepot {

std::wstring PointTagName(const std::wstring& boxName, const std::wstring& groupName, const std::wstring& monitorName,
                          int32_t monitorId) {
  return boxName + L"." + groupName + L"." + monitorName + L"_" + std::to_wstring(monitorId);
}

std::wstring BoxStateTagName(const std::wstring& boxName) {
  return boxName + L"_" + L"\u72B6\u6001";
}

std::wstring RenamedTagName(const std::wstring& oldName, const std::wstring& oldMonitorName,
                            const std::wstring& newMonitorName, int32_t monitorId) {
  const std::wstring idSuffix = L"_" + std::to_wstring(monitorId);
  const std::wstring oldTail = L"." + oldMonitorName + idSuffix;
  // Example: oldName "B.G.a_b_7", oldMonitorName "a_b", new name "c", id 7: the tail ".a_b_7"
  // matches, giving "B.G.c_7" even though the old name held "_".
  if (oldName.size() >= oldTail.size() &&
      oldName.compare(oldName.size() - oldTail.size(), oldTail.size(), oldTail) == 0) {
    return oldName.substr(0, oldName.size() - oldTail.size()) + L"." + newMonitorName + idSuffix;
  }
  // Fallback example: "B.G.x_9" whose tail does not match becomes "B.G." plus the new name plus
  // "_9", keeping everything from the first "_" after the last ".".
  const size_t dot = oldName.rfind(L'.');
  if (dot == std::wstring::npos) return newMonitorName;
  const size_t underscore = oldName.find(L'_', dot + 1);
  if (underscore == std::wstring::npos) return oldName.substr(0, dot + 1) + newMonitorName;
  return oldName.substr(0, dot + 1) + newMonitorName + oldName.substr(underscore);
}

}  // namespace tagdepot
