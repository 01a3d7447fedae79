/*
 * Turns a point's raw bits into a VARIANT value. MakeTagValue starts a record, setting its VARIANT
 * type from PointTypeOf. SetFlagValueForType refreshes an existing record only when the update's
 * type gives that same VARIANT type. Both store through StoreValue and take their quality from the
 * point's state.
 */
#include "tagdepot/tag_value.h"

#include <cstring>

namespace tagdepot {
namespace detail {

// Stores the point's value into a VARIANT already typed `type`; the old
// string of a text VARIANT is released.
void StoreValue(VARIANT& value, PointType type, const MPInfo& point) {
  // Narrow types take the low bits by cast: bits 0x1_0000_FFFF give Int16 -1, UInt16 65535 and
  // UInt32 65535.
  const uint64_t bits = RawBits(point);
  switch (type) {
    case PointType::Bool:
      // Only the low 16 bits count, so bits 0x10000 give false.
      value.boolVal = (bits & 0xFFFF) != 0 ? VARIANT_TRUE : VARIANT_FALSE;
      break;
    case PointType::UInt16:
      value.uiVal = static_cast<uint16_t>(bits);
      break;
    case PointType::Int16:
      value.iVal = static_cast<int16_t>(bits);
      break;
    case PointType::UInt32:
      value.ulVal = static_cast<uint32_t>(bits);
      break;
    case PointType::Int32:
      value.lVal = static_cast<int32_t>(bits);
      break;
    case PointType::Float: {
      // memcpy keeps the bit pattern as an IEEE float; a static_cast would instead convert the
      // integer's numeric value.
      const uint32_t low = static_cast<uint32_t>(bits);
      std::memcpy(&value.fltVal, &low, sizeof low);
      break;
    }
    case PointType::UInt64:
      value.ullVal = bits;
      break;
    case PointType::Int64:
      value.llVal = static_cast<int64_t>(bits);
      break;
    case PointType::Double:
      std::memcpy(&value.dblVal, &bits, sizeof bits);
      break;
    case PointType::Text: {
      const std::wstring_view text = FixedText(point.strValue);
      // The new string is allocated before the old one is freed; SysFreeString ignores a null old
      // string, which a fresh record from MakeTagValue holds.
      BSTR fresh = SysAllocStringLen(text.data(), static_cast<unsigned>(text.size()));
      SysFreeString(value.bstrVal);
      value.bstrVal = fresh;  // null (the empty string) only when out of memory
      break;
    }
    case PointType::Empty:
      break;
  }
}

}  // namespace detail

VARTYPE VarTypeOf(PointType type) {
  switch (type) {
    case PointType::Bool:
      return VT_BOOL;
    case PointType::UInt16:
      return VT_UI2;
    case PointType::Int16:
      return VT_I2;
    case PointType::UInt32:
      return VT_UI4;
    case PointType::Int32:
      return VT_I4;
    case PointType::Float:
      return VT_R4;
    case PointType::UInt64:
      return VT_UI8;
    case PointType::Int64:
      return VT_I8;
    case PointType::Double:
      return VT_R8;
    case PointType::Text:
      return VT_BSTR;
    case PointType::Empty:
      break;
  }
  return VT_EMPTY;
}

bool MakeTagValue(const MPInfo& point, loTagValue& record) {
  VariantInit(&record.value);
  // Zeroing all 8 bytes of the union leaves bstrVal null for a text point, so StoreValue frees
  // nothing, and no stale bytes sit beside a narrow value.
  record.value.ullVal = 0;
  record.error = S_OK;
  const PointType type = PointTypeOf(point);
  // vt stays VT_EMPTY from VariantInit here.
  if (type == PointType::Empty) {
    record.quality = kQualityBad;
    return false;
  }
  record.value.vt = VarTypeOf(type);
  detail::StoreValue(record.value, type, point);
  record.quality = QualityOfState(point.state);
  return true;
}

bool SetFlagValueForType(loTagValue& record, const MPInfo& update) {
  const PointType type = PointTypeOf(update);
  record.error = S_OK;
  // Example: a tag made as Float (VT_R4) refuses an update whose dataId now selects Int32 (VT_I4);
  // error was still reset to S_OK above.
  if (type == PointType::Empty || VarTypeOf(type) != record.value.vt) {
    record.quality = kQualityBad;
    return false;
  }
  detail::StoreValue(record.value, type, update);
  record.quality = QualityOfState(update.state);
  return true;
}

}  // namespace tagdepot
