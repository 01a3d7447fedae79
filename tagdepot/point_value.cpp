#include "tagdepot/point_value.h"

#include <cstring>

namespace tagdepot {

DataWidth DataWidthOf(int32_t dataId) {
  if (dataId >= 100 && dataId <= 105) return DataWidth::Bits16;
  if (dataId >= 200 && dataId <= 206) return DataWidth::Bits32;
  if (dataId >= 400 && dataId <= 406) return DataWidth::Bits64;
  if (dataId == 1000) return DataWidth::Text;
  return DataWidth::None;
}

PointType PointTypeOf(const MPInfo& point) {
  if (point.addrType == 0) return PointType::Bool;
  switch (point.dataId) {
    case 100:
    case 101:
    case 102:
    case 103:
    case 105:
      return PointType::UInt16;
    case 104:
      return PointType::Int16;
    case 200:
    case 201:
    case 202:
    case 203:
    case 205:
      return PointType::UInt32;
    case 204:
      return PointType::Int32;
    case 206:
      return PointType::Float;
    case 400:
    case 401:
    case 402:
    case 403:
    case 405:
      return PointType::UInt64;
    case 404:
      return PointType::Int64;
    case 406:
      return PointType::Double;
    case 1000:
      return PointType::Text;
    default:
      return PointType::Empty;
  }
}

uint16_t QualityOfState(int32_t state) {
  if (state == 1) return kQualityGood;
  if (state == 0 || state == 2) return kQualityCommFailure;
  return kQualityBad;
}

uint64_t RawBits(const MPInfo& point) {
  uint64_t bits = 0;
  std::memcpy(&bits, point.rawValue, sizeof bits);
  return bits;
}

bool PlaceRawBits(MPInfo& point, uint64_t bits) {
  size_t width = 0;
  if (point.addrType == 0) {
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
  std::memcpy(point.rawValue, &bits, width);  // little-endian: the low bytes first
  return true;
}

}  // namespace tagdepot
