#include "tagdepot/driver_callbacks.h"

#include <cstring>
#include <mutex>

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

int ReadTags(const loCaller*, unsigned, loTagPair*, VARIANT*, WORD*, FILETIME*, HRESULT*, HRESULT*, const VARTYPE*,
             LCID) {
  cbl::WriteLog(0, "ReadTags( ) invoked");
  return 1;
}

void ConvertTags(const loCaller*, unsigned count, const loTagPair* pairs, VARIANT* destinations, WORD* qualities,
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
      cbl::WriteLog(2, "ConvII NotRequested(%u %u)[%u/%u]", pairs[i].tagHandle, pairs[i].tagId, i, count);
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

// One item of a client write, under the table mutex. S_OK when the tag now
// holds the value and `written` holds the point with the written value.
HRESULT WriteOneLocked(TagEntry& entry, const VARIANT& value, MPInfo& written) {
  if ((entry.accessRights & OPC_WRITEABLE) == 0) return OPC_E_BADRIGHTS;
  written = entry.point;
  if (!WrittenValueAccepted(written, value)) return OPC_E_BADRIGHTS;
  // Convert first, so the host gets the bits of the tag's own type.
  platform::com::Variant converted;
  const HRESULT result = VariantChangeType(converted.get(), &value, 0, entry.cacheValue.value.vt);
  if (FAILED(result)) return result;
  if (!PlaceWrittenValue(written, *converted.get())) return OPC_E_BADRIGHTS;
  const HRESULT copied = VariantCopy(&entry.cacheValue.value, converted.get());
  return FAILED(copied) ? copied : S_OK;
}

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

int WriteTags(const loCaller*, unsigned count, loTagPair* pairs, VARIANT* values, HRESULT* errors,
              HRESULT* masterError) {
  try {
    cbl::WriteLog(0, "WriteTags start");
    if (pairs == nullptr || values == nullptr) count = 0;
    ServerState& state = State();
    MPInfoMap written;
    {
      std::lock_guard<std::mutex> lock(state.tableMutex);
      for (unsigned i = 0; i < count; ++i) {
        int32_t key = 0;
        TagEntry* entry = state.table.findByHandle(pairs[i].tagHandle, &key);
        if (entry == nullptr) continue;  // not ours: the toolkit handles it
        MPInfo point{};
        const HRESULT result = detail::WriteOneLocked(*entry, values[i], point);
        if (SUCCEEDED(result)) {
          cbl::WriteLog(0, "WriteTags insert succses");
          written.insert_or_assign(key, point);
        } else {
          cbl::WriteLog(0, "WriteTags insert faild");
          if (masterError != nullptr) *masterError = S_FALSE;
          if (errors != nullptr) errors[i] = result;
        }
        pairs[i].tagId = 0;
      }
    }
    // The host's callback runs without the table mutex, so a slow host delays
    // only this client's write, never the update thread or WriteData.
    const TagdepotWriteCallback callback = state.writeCallback.load();
    if (callback != nullptr && !written.empty()) {
      cbl::WriteLog(0, "WriteTags readdata");
      callback(&written);
    }
    cbl::WriteLog(0, "WriteTags end");
  } catch (...) {
  }
  return 1;
}

}  // namespace tagdepot
