// A point as the OPC library hands it to the write callback, for the
// write-back tests.
#pragma once

#include <cstdint>
#include <cstring>

#include "shared/catalog.h"

namespace channels_test {

inline MPInfo WrittenPoint(int32_t monitorId, int32_t dataId, int32_t addrType, uint64_t raw, int32_t intDigits,
                           int32_t fracDigits) {
  MPInfo point{};
  point.monitorId = monitorId;
  point.dataId = dataId;
  point.addrType = addrType;
  point.intDigits = intDigits;
  point.fracDigits = fracDigits;
  std::memcpy(point.rawValue, &raw, sizeof raw);
  return point;
}

}  // namespace channels_test
