// OPC item names of the tag table: "box.group.point_id" for points and
// "box_状态" for a box's state. Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tagdepot {

// Room of a tag name: 255 characters and a terminating zero.
constexpr size_t kTagNameSize = 256;

// "box.group.name_id".
std::wstring PointTagName(const std::wstring& boxName, const std::wstring& groupName, const std::wstring& monitorName,
                          int32_t monitorId);

// "box_状态".
std::wstring BoxStateTagName(const std::wstring& boxName);

// The name of a point tag after its point was renamed: the box and group
// parts stay. When `oldName` ends with ".<oldMonitorName>_<monitorId>" that
// part is rebuilt with the new name (so names holding "_" or "." rename
// cleanly); otherwise the text between the last "." and the next "_" after
// it is replaced (everything after the last "." when no "_" follows it, the
// whole name when there is no ".").
std::wstring RenamedTagName(const std::wstring& oldName, const std::wstring& oldMonitorName,
                            const std::wstring& newMonitorName, int32_t monitorId);

}  // namespace tagdepot
