// The catalogue: the user's boxes, their monitoring-point groups and every
// monitoring point with its configuration and current value.
//
// Tagwell owns the catalogue and hands its address to libtagdepot.so, which
// walks the containers in place and copies MPInfo records byte for byte. Both
// deliverables compile against this one header, so the container types and
// the record layout below must not change on one side only.
//
// Thread-safety: none of its own. The catalogue is filled on the session
// thread before the OPC server starts and only read afterwards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>

// One monitoring point: one contiguous, pointer-free block, copied byte for
// byte by libtagdepot.so. A new record is zero-filled (value-initialise it:
// `MPInfo info{};`) before any field is set.
struct alignas(8) MPInfo {
  int32_t groupId;           // set only by a configuration-add push; 0 after the full fetch
  wchar_t groupName[256];    // likewise; empty after the full fetch
  int32_t boxId;             // likewise; 0 after the full fetch
  int32_t monitorId;         // platform key, also the key in the group's point map
  wchar_t monitorName[256];  // zero-terminated, at most 255 characters
  int32_t dataId;            // data type code: 100-105, 200-206, 400-406, 1000
  int32_t addrType;          // carried as received
  int32_t roleType;          // carried as received
  int32_t reserved;          // always 0; keeps the fields after it where both sides expect them
  int32_t intDigits;         // first number of the platform's "a,b" digit count
  int32_t fracDigits;        // second number: fraction digits of the value text
  int32_t state;             // state of the current value
  uint8_t rawValue[8];       // binary value, little-endian; width by dataId (low 2, 4 or 8 bytes)
  wchar_t strValue[260];     // value text, used when dataId is 1000
};

static_assert(std::is_trivially_copyable_v<MPInfo>, "MPInfo is copied byte for byte");
static_assert(std::is_standard_layout_v<MPInfo>, "MPInfo is shared across deliverables");
static_assert(alignof(MPInfo) == 8);
// Pin the layout: a change here breaks the in-place reading by libtagdepot.so.
static_assert(offsetof(MPInfo, monitorId) == 1032);
static_assert(offsetof(MPInfo, reserved) == 2072);
static_assert(offsetof(MPInfo, rawValue) == 2088);
static_assert(offsetof(MPInfo, strValue) == 2096);
static_assert(sizeof(MPInfo) == 3136);

// Ordered map from monitorId to the point: a group's points, and the change
// sets and written-points maps exchanged with libtagdepot.so.
using MPInfoMap = std::map<int32_t, MPInfo>;

// One monitoring-point group of a box.
struct MPGroupInfo {
  int32_t groupId = 0;
  wchar_t groupName[256] = {};  // zero-terminated, at most 255 characters
  MPInfoMap points;             // ascending monitorId
};

using MPGroupInfoList = std::list<MPGroupInfo>;

// One gateway (box). boxId -1 and boxName "Default" mark the synthetic box
// of user type 2.
struct BoxInfo {
  int32_t boxId = 0;
  wchar_t boxName[256] = {};  // zero-terminated, at most 255 characters
  int32_t state = 0;          // online state at fetch time
  MPGroupInfoList groups;     // in the order the platform listed them
};

// The catalogue: boxes in the order the platform listed them.
using BoxInfoList = std::list<BoxInfo>;

// Copies text into a fixed, zero-terminated field, cutting it to N - 1
// characters when longer. Returns false when the text was cut.
template <std::size_t N>
inline bool SetFixedText(wchar_t (&field)[N], std::wstring_view text) {
  const std::size_t count = text.size() < N ? text.size() : N - 1;
  text.copy(field, count);
  field[count] = L'\0';
  return count == text.size();
}

// The text held by a fixed, zero-terminated field (up to its first zero).
template <std::size_t N>
inline std::wstring_view FixedText(const wchar_t (&field)[N]) {
  std::size_t length = 0;
  while (length < N && field[length] != L'\0') ++length;
  return std::wstring_view(field, length);
}
