// How a monitoring point's record maps to an OPC value: the value type chosen
// by `addrType` and `dataId`, the value bits in `rawValue`, and the quality
// chosen by `state`. Pure functions on records; thread-safe.
#pragma once

#include <cstdint>

#include "shared/catalog.h"

namespace tagdepot {

// OPC qualities used by the tags.
constexpr uint16_t kQualityGood = 0xC0;
constexpr uint16_t kQualityCommFailure = 0x18;
constexpr uint16_t kQualityBad = 0;

// The value type of a point; the first matching rule wins: `addrType` 0 is a
// bit (Bool) whatever the `dataId`, then the `dataId` table; Empty for a
// `dataId` outside the table.
enum class PointType { Empty, Bool, UInt16, Int16, UInt32, Int32, Float, UInt64, Int64, Double, Text };

PointType PointTypeOf(const MPInfo& point);

// Width class of a `dataId`: 16, 32 or 64 bits, text, or none (outside the table).
enum class DataWidth { None, Bits16, Bits32, Bits64, Text };
DataWidth DataWidthOf(int32_t dataId);

// `state` 1 is good, 0 and 2 a communication failure, anything else bad.
uint16_t QualityOfState(int32_t state);

// All 8 bytes of `rawValue` as one little-endian number.
uint64_t RawBits(const MPInfo& point);

// Places value bits into `rawValue` the way the point's own type stores them:
// for a bit point (`addrType` 0) the low 16 bits become 1 when the low 16
// bits of `bits` are not 0, else 0; otherwise the low 16, 32 or 64 bits by
// the `dataId` width. Bytes outside the width stay. False (nothing changed)
// for a text or unknown `dataId`.
bool PlaceRawBits(MPInfo& point, uint64_t bits);

}  // namespace tagdepot
