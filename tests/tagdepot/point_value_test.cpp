/*
 * Checks the point-value helpers: how a point's addrType and dataId pick its PointType, how a
 * state code maps to a quality constant, and how raw bits are written into the bytes of rawValue.
 * Each table case builds a point with Point, runs it through the helper and reports the dataId of
 * any case that fails.
 */
#include "tagdepot/point_value.h"

#include <gtest/gtest.h>

#include <cstring>

namespace tagdepot {
namespace {

// Every other field stays zero. The 8 bytes of raw are copied into the start of rawValue in host
// byte order, so rawValue must hold at least 8 bytes.
MPInfo Point(int32_t dataId, int32_t addrType, uint64_t raw) {
  MPInfo point{};
  point.dataId = dataId;
  point.addrType = addrType;
  std::memcpy(point.rawValue, &raw, sizeof raw);
  return point;
}

TEST(PointValue, TypeByAddrTypeThenDataId) {
  struct Case {
    int32_t dataId;
    int32_t addrType;
    PointType type;
  };
  // With addrType 0 the type is Bool whatever the dataId. With addrType 1 the dataId decides: 100,
  // 103 and 105 give UInt16 and 104 gives Int16; 200 gives UInt32, 204 Int32 and 206 Float; 400
  // and 405 give UInt64, 404 Int64 and 406 Double; 1000 gives Text; 106, 207 and 0 give Empty.
  const Case cases[] = {
      {1000, 0, PointType::Bool},  {999, 0, PointType::Bool},  {100, 1, PointType::UInt16},
      {103, 1, PointType::UInt16}, {104, 1, PointType::Int16}, {105, 1, PointType::UInt16},
      {200, 1, PointType::UInt32}, {204, 1, PointType::Int32}, {206, 1, PointType::Float},
      {400, 1, PointType::UInt64}, {404, 1, PointType::Int64}, {405, 1, PointType::UInt64},
      {406, 1, PointType::Double}, {1000, 1, PointType::Text}, {106, 1, PointType::Empty},
      {207, 1, PointType::Empty},  {0, 1, PointType::Empty},   {1000, 2, PointType::Text},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PointTypeOf(Point(c.dataId, c.addrType, 0)), c.type) << c.dataId << "/" << c.addrType;
  }
}

TEST(PointValue, QualityByState) {
  // State 1 is good; 0 and 2 are communication failures; any other value, negatives included, is
  // bad.
  EXPECT_EQ(QualityOfState(1), kQualityGood);
  EXPECT_EQ(QualityOfState(0), kQualityCommFailure);
  EXPECT_EQ(QualityOfState(2), kQualityCommFailure);
  EXPECT_EQ(QualityOfState(7), kQualityBad);
  EXPECT_EQ(QualityOfState(-1), kQualityBad);
}

TEST(PointValue, PlaceRawBitsKeepsBytesOutsideTheWidth) {
  struct Case {
    int32_t dataId;
    int32_t addrType;
    uint64_t bits;
    bool placed;
    uint64_t expected;
  };
  // Every byte starts as 0xAA, so any byte the helper writes shows up in the result.
  const uint64_t before = 0xAAAAAAAAAAAAAAAAull;
  // Worked cases: Int16 (104) replaces only the low two bytes with 0x6789, Float (206) the low
  // four with 0x23456789, and Double (406) all eight. Text (1000) and an unknown type (999) return
  // false and leave the bytes untouched.
  const Case cases[] = {
      {100, 0, 0x50000, true, 0xAAAAAAAAAAAA0000ull},  // bit point: low 16 bits of the value decide
      {100, 0, 5, true, 0xAAAAAAAAAAAA0001ull},
      {104, 1, 0x123456789ull, true, 0xAAAAAAAAAAAA6789ull},
      {206, 1, 0x123456789ull, true, 0xAAAAAAAA23456789ull},
      {406, 1, 0x123456789ull, true, 0x0000000123456789ull},
      {1000, 1, 1, false, before},
      {999, 1, 1, false, before},
  };
  for (const Case& c : cases) {
    MPInfo point = Point(c.dataId, c.addrType, before);
    EXPECT_EQ(PlaceRawBits(point, c.bits), c.placed) << c.dataId;
    // RawBits reads all 8 bytes back, so each expected value shows both the width that was written
    // and the bytes that were kept.
    EXPECT_EQ(RawBits(point), c.expected) << c.dataId;
  }
}

}  // namespace
}  // namespace tagdepot
