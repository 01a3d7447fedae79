/*
 * Maps a point's dataId through the shared type table to a storage width and a value type, maps a
 * state number to an OPC quality, and moves value bits in and out of rawValue. Bit points
 * (addrType 0) are treated as 16-bit booleans whatever their dataId.
 */
#include "tagdepot/point_value.h"

#include <cstring>

#include "shared/data_types.h"

namespace tagdepot {

// Any byte size other than 2, 4 or 8 counts as text.
DataWidth DataWidthOf(int32_t dataId) {
  const DataType* type = FindDataType(dataId);
  if (type == nullptr) return DataWidth::None;
  switch (type->bytes) {
    case 2:
      return DataWidth::Bits16;
    case 4:
      return DataWidth::Bits32;
    case 8:
      return DataWidth::Bits64;
    default:
      return DataWidth::Text;
  }
}

PointType PointTypeOf(const MPInfo& point) {
  if (point.addrType == 0) return PointType::Bool;
  const DataType* type = FindDataType(point.dataId);
  if (type == nullptr) return PointType::Empty;
  const bool isSigned = type->form == DataForm::Signed;
  // Float, double and text are chosen by form first; the other types are chosen by size, and any
  // size other than 2 or 4 becomes 64-bit.
  switch (type->form) {
    case DataForm::Float:
      return PointType::Float;
    case DataForm::Double:
      return PointType::Double;
    case DataForm::Text:
      return PointType::Text;
    default:
      break;
  }
  switch (type->bytes) {
    case 2:
      return isSigned ? PointType::Int16 : PointType::UInt16;
    case 4:
      return isSigned ? PointType::Int32 : PointType::UInt32;
    default:
      return isSigned ? PointType::Int64 : PointType::UInt64;
  }
}

uint16_t QualityOfState(int32_t state) {
  if (state == 1) return kQualityGood;
  // State 1 is good, 0 and 2 are a communication failure, and every other state is bad.
  if (state == 0 || state == 2) return kQualityCommFailure;
  return kQualityBad;
}

uint64_t RawBits(const MPInfo& point) {
  uint64_t bits = 0;
  // Always reads 8 bytes, whatever the point's width.
  std::memcpy(&bits, point.rawValue, sizeof bits);
  return bits;
}

bool PlaceRawBits(MPInfo& point, uint64_t bits) {
  size_t width = 0;
  if (point.addrType == 0) {
    // Only the low 16 bits count: 0x10000 stores 0, while 0x0002 stores 1.
    bits = (bits & 0xFFFF) != 0 ? 1 : 0;
    width = 2;
  } else {
    switch (DataWidthOf(point.dataId)) {
      case DataWidth::Bits16:
        width = 2;
        break;
      case DataWidth::Bits32:
        width = 4;
        break;
      case DataWidth::Bits64:
        width = 8;
        break;
      default:
        return false;
    }
  }
  // A 32-bit point takes the 4 low bytes; the rest of rawValue keeps what it held.
  std::memcpy(point.rawValue, &bits, width);  // little-endian: the low bytes first
  return true;
}

}  // namespace tagdepot
