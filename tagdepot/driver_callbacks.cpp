#include "tagdepot/driver_callbacks.h"

#include <cstring>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "cbl/process_log.h"
#include "tagdepot/point_value.h"
#include "tagdepot/server_state.h"

namespace tagdepot {
namespace detail {

constexpr unsigned kDriverFlags = 0x30080;
constexpr size_t kStrValueRoom = sizeof(MPInfo::strValue) / sizeof(wchar_t) - 1;

// The value's data bits as its own type holds them.
uint64_t ValueBits(const VARIANT& value) {
  switch (value.vt) {
    case VT_BOOL:
      return static_cast<uint16_t>(value.boolVal);
    case VT_I2:
      return static_cast<uint16_t>(value.iVal);
    case VT_UI2:
      return value.uiVal;
    case VT_I4:
      return static_cast<uint32_t>(value.lVal);
    case VT_UI4:
      return value.ulVal;
    case VT_R4: {
      uint32_t bits = 0;
      std::memcpy(&bits, &value.fltVal, sizeof bits);
      return bits;
    }
    case VT_I8:
      return static_cast<uint64_t>(value.llVal);
    case VT_UI8:
      return value.ullVal;
    case VT_R8: {
      uint64_t bits = 0;
      std::memcpy(&bits, &value.dblVal, sizeof bits);
      return bits;
    }
    default:
      return 0;
  }
}

bool TextFits(const MPInfo& point, unsigned length) {
  return point.intDigits >= 0 && length <= static_cast<unsigned>(point.intDigits) && length <= kStrValueRoom;
}

// The conversion failures already logged, per client label and tag handle:
// a client converting thousands of items every period must not flood the log.
std::mutex s_loggedMutex;
std::set<std::pair<const void*, loTagHandle>> s_loggedConversions;

bool FirstConversionLog(const void* label, loTagHandle handle) {
  std::lock_guard<std::mutex> lock(s_loggedMutex);
  return s_loggedConversions.emplace(label, handle).second;
}

int ReadTags(const loCaller*, unsigned, loTagPair*, VARIANT*, WORD*, FILETIME*, HRESULT*, HRESULT*, const VARTYPE*,
             LCID) {
  cbl::WriteLog(0, "ReadTags( ) invoked");
  return 1;
}

void ConvertTags(const loCaller* caller, unsigned count, const loTagPair* pairs, VARIANT* destinations, WORD* qualities,
                 HRESULT* errors, HRESULT* masterError, HRESULT* masterQuality, const VARIANT* sources,
                 const VARTYPE* requestedTypes, LCID) {
  try {
    if (pairs == nullptr || destinations == nullptr || sources == nullptr || requestedTypes == nullptr) return;
    for (unsigned i = 0; i < count; ++i) {
      if (pairs[i].tagHandle == 0) continue;
      const VARTYPE requested = requestedTypes[i] == VT_EMPTY ? sources[i].vt : requestedTypes[i];
      HRESULT result = S_OK;
      if (requested != sources[i].vt) {
        result = VariantChangeType(&destinations[i], &sources[i], 0, requested);
      } else if (destinations != sources) {
        result = VariantCopy(&destinations[i], &sources[i]);
      }
      if (FirstConversionLog(caller != nullptr ? caller->clientLabel : nullptr, pairs[i].tagHandle)) {
        cbl::WriteLog(2, "ConvII NotRequested(%u %u)[%u/%u]", pairs[i].tagHandle, pairs[i].tagId, i, count);
      }
      if (FAILED(result)) {
        if (errors != nullptr) errors[i] = result;
        if (qualities != nullptr) qualities[i] = kQualityBad;
        if (masterError != nullptr) *masterError = S_FALSE;
        if (masterQuality != nullptr) *masterQuality = S_FALSE;
      }
    }
  } catch (...) {
  }
}

void SubscribeTags(const loCaller*, unsigned, const loTagPair*, const unsigned*) {}

// One item of a client write, checked under the table mutex. S_OK when the
// value may be written: `converted` then holds it in the tag's type and
// `written` the point carrying it, for the host. The tag is not changed yet.
HRESULT CheckWriteLocked(const TagEntry& entry, const VARIANT& value, VARIANT* converted, MPInfo& written) {
  if ((entry.accessRights & OPC_WRITEABLE) == 0 || entry.boxState) return OPC_E_BADRIGHTS;
  written = entry.point;
  if (!WrittenValueAccepted(written, value)) return OPC_E_BADRIGHTS;
  // Convert first, so the host gets the bits of the tag's own type.
  const HRESULT result = VariantChangeType(converted, &value, 0, entry.cacheValue.value.vt);
  if (FAILED(result)) return result;
  if (!PlaceWrittenValue(written, *converted)) return OPC_E_BADRIGHTS;
  return S_OK;
}

// An item the host has taken: it goes into the tag once the host says so.
struct AcceptedWrite {
  unsigned item;
  int32_t key;
  loTagHandle handle;
  platform::com::Variant value;
};

}  // namespace detail

const loDriver& Driver() {
  static const loDriver driver = [] {
    loDriver d{};
    d.flags = detail::kDriverFlags;
    d.branchSeparator = L'.';
    d.WriteTags = &WriteTags;
    d.ReadTags = &detail::ReadTags;
    d.ConvertTags = &detail::ConvertTags;
    d.SubscribeTags = &detail::SubscribeTags;
    return d;
  }();
  return driver;
}

bool WrittenValueAccepted(const MPInfo& point, const VARIANT& value) {
  switch (value.vt) {
    case VT_I2:
    case VT_I4:
    case VT_R4:
    case VT_R8:
    case VT_UI2:
    case VT_UI4:
    case VT_I8:
    case VT_UI8:
      break;
    case VT_BSTR:
      if (!detail::TextFits(point, SysStringLen(value.bstrVal))) return false;
      break;
    case VT_BOOL:
      if (value.boolVal != VARIANT_FALSE && value.boolVal != VARIANT_TRUE) return false;
      break;
    default:
      return false;
  }
  return point.addrType == 0 || DataWidthOf(point.dataId) != DataWidth::None;
}

bool PlaceWrittenValue(MPInfo& point, const VARIANT& converted) {
  if (point.addrType != 0 && DataWidthOf(point.dataId) == DataWidth::Text) {
    if (converted.vt != VT_BSTR) return false;
    const unsigned length = SysStringLen(converted.bstrVal);
    if (!detail::TextFits(point, length)) return false;
    std::memset(point.strValue, 0, sizeof point.strValue);
    if (length > 0) std::wmemcpy(point.strValue, converted.bstrVal, length);
    return true;
  }
  if (converted.vt == VT_BSTR || converted.vt == VT_EMPTY) return false;
  return PlaceRawBits(point, detail::ValueBits(converted));
}

void ForgetClientLogs(const void* label) {
  std::lock_guard<std::mutex> lock(detail::s_loggedMutex);
  auto& logged = detail::s_loggedConversions;
  logged.erase(logged.lower_bound({label, 0}), logged.upper_bound({label, ~loTagHandle{0}}));
}

int WriteTags(const loCaller*, unsigned count, loTagPair* pairs, VARIANT* values, HRESULT* errors,
              HRESULT* masterError) {
  try {
    cbl::WriteLog(0, "WriteTags start");
    if (pairs == nullptr || values == nullptr) count = 0;
    ServerState& state = State();
    const auto fail = [&](unsigned i, HRESULT error) {
      if (masterError != nullptr) *masterError = S_FALSE;
      if (errors != nullptr) errors[i] = error;
    };
    // One client write at a time from acceptance to the tag's new value, so
    // the host gets the writes of an item in the order the table took them.
    // The table mutex is not held while the host's callback runs: a slow host
    // delays client writes only, never the update thread or WriteData.
    std::lock_guard<std::mutex> writeBack(state.writeBackMutex);
    MPInfoMap written;
    std::vector<detail::AcceptedWrite> accepted;
    {
      std::lock_guard<std::mutex> lock(state.tableMutex);
      for (unsigned i = 0; i < count; ++i) {
        int32_t key = 0;
        TagEntry* entry = state.table.findByHandle(pairs[i].tagHandle, &key);
        pairs[i].tagId = 0;      // handled here, whatever happens
        if (entry == nullptr) {  // deleted since the client looked it up
          cbl::WriteLog(0, "WriteTags insert faild");
          fail(i, OPC_E_UNKNOWNITEMID);
          continue;
        }
        MPInfo point{};
        platform::com::Variant converted;
        const HRESULT result = detail::CheckWriteLocked(*entry, values[i], converted.get(), point);
        if (FAILED(result)) {
          cbl::WriteLog(0, "WriteTags insert faild");
          fail(i, result);
          continue;
        }
        cbl::WriteLog(0, "WriteTags insert succses");
        written.insert_or_assign(key, point);
        accepted.push_back(detail::AcceptedWrite{i, key, entry->tagHandle, std::move(converted)});
      }
    }
    const TagdepotWriteCallback callback = state.writeCallback.load();
    int hostResult = 0;
    if (callback != nullptr && !written.empty()) {
      cbl::WriteLog(0, "WriteTags readdata");
      hostResult = callback(&written);
    }
    if (hostResult != 0) {
      // The platform was not told: the tags keep what they held.
      cbl::WriteLog(2, "WriteTags: the host refused the write (%d), %zu item(s) failed", hostResult, accepted.size());
      for (const detail::AcceptedWrite& write : accepted) fail(write.item, E_FAIL);
    } else {
      std::lock_guard<std::mutex> lock(state.tableMutex);
      for (detail::AcceptedWrite& write : accepted) {
        TagEntry* entry = state.table.find(write.key);
        if (entry == nullptr || entry->tagHandle != write.handle) continue;  // deleted meanwhile
        const HRESULT copied = VariantCopy(&entry->cacheValue.value, write.value.get());
        if (FAILED(copied)) {
          fail(write.item, copied);
          continue;
        }
        state.table.markDirty(write.key, *entry);
      }
    }
    cbl::WriteLog(0, "WriteTags end");
  } catch (...) {
  }
  return 1;
}

}  // namespace tagdepot
