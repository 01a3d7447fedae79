/*
 * Tests how a value a client writes as a COM VARIANT is first checked by WrittenValueAccepted and
 * then stored into a point by PlaceWrittenValue. It also tests how MakeTagValue builds a
 * loTagValue record from a point and how SetFlagValueForType refreshes that record later. Points
 * set only dataId, addrType and intDigits; Text and Bool wrap a filled VARIANT in
 * platform::com::Variant.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "tagdepot/driver_callbacks.h"
#include "tagdepot/point_value.h"
#include "tagdepot/tag_value.h"

namespace tagdepot {
namespace {

// intDigits defaults to 8; the text cases use it as the length limit.
MPInfo Point(int32_t dataId, int32_t addrType, int32_t intDigits = 8) {
  MPInfo point{};
  point.dataId = dataId;
  point.addrType = addrType;
  point.intDigits = intDigits;
  return point;
}

// SysAllocString copies the text into a new BSTR that the variant holds.
platform::com::Variant Text(const wchar_t* text) {
  platform::com::Variant v;
  v.get()->vt = VT_BSTR;
  v.get()->bstrVal = SysAllocString(text);
  return v;
}

platform::com::Variant Bool(VARIANT_BOOL value) {
  platform::com::Variant v;
  v.get()->vt = VT_BOOL;
  v.get()->boolVal = value;
  return v;
}

TEST(WrittenValue, AcceptedTypesAndLimits) {
  platform::com::Variant r8;
  r8.get()->vt = VT_R8;
  r8.get()->dblVal = 1.5;
  EXPECT_TRUE(WrittenValueAccepted(Point(206, 1), *r8.get()));
  EXPECT_TRUE(WrittenValueAccepted(Point(206, 1), *Bool(VARIANT_TRUE).get()));
  EXPECT_TRUE(WrittenValueAccepted(Point(206, 1), *Bool(VARIANT_FALSE).get()));
  // 5 is neither VARIANT_TRUE (-1) nor VARIANT_FALSE (0), so a bool is accepted only when it is
  // exactly one of the two.
  EXPECT_FALSE(WrittenValueAccepted(Point(206, 1), *Bool(5).get()));
  EXPECT_FALSE(WrittenValueAccepted(Point(206, 1), *platform::com::Variant().get()));  // VT_EMPTY
  EXPECT_FALSE(WrittenValueAccepted(Point(999, 1), *r8.get()));                        // no such data type
  EXPECT_TRUE(WrittenValueAccepted(Point(999, 0), *r8.get()));                         // but a bit point

  // Ten characters are refused with intDigits 8 but accepted with 10, so the length may equal
  // intDigits. An intDigits of -1 refuses even empty text.
  EXPECT_FALSE(WrittenValueAccepted(Point(1000, 1, 8), *Text(L"0123456789").get()));
  EXPECT_TRUE(WrittenValueAccepted(Point(1000, 1, 10), *Text(L"0123456789").get()));
  EXPECT_FALSE(WrittenValueAccepted(Point(1000, 1, -1), *Text(L"").get()));
  const std::wstring long260(260, L'x');
  // 260 characters are refused even with intDigits 1000, while 259 pass, so a fixed cap applies on
  // top of intDigits.
  EXPECT_FALSE(WrittenValueAccepted(Point(1000, 1, 1000), *Text(long260.c_str()).get()));
  EXPECT_TRUE(WrittenValueAccepted(Point(1000, 1, 1000), *Text(long260.substr(1).c_str()).get()));
}

TEST(WrittenValue, PlacedAsTheTagsOwnType) {
  // A float point receives the float bits of the converted value.
  MPInfo floatPoint = Point(206, 1);
  platform::com::Variant f;
  f.get()->vt = VT_R4;
  f.get()->fltVal = 12.5f;
  ASSERT_TRUE(PlaceWrittenValue(floatPoint, *f.get()));
  uint32_t bits = 0;
  // The first four bytes of rawValue are read back and reinterpreted as a float through memcpy.
  std::memcpy(&bits, floatPoint.rawValue, sizeof bits);
  float value = 0;
  std::memcpy(&value, &bits, sizeof value);
  EXPECT_EQ(value, 12.5f);

  // A bit point stores 1 for true.
  MPInfo bit = Point(100, 0);
  ASSERT_TRUE(PlaceWrittenValue(bit, *Bool(VARIANT_TRUE).get()));
  EXPECT_EQ(RawBits(bit), 1u);

  // A text point takes the text with its terminating zero, within intDigits.
  MPInfo text = Point(1000, 1, 5);
  SetFixedText(text.strValue, L"previous value");
  ASSERT_TRUE(PlaceWrittenValue(text, *Text(L"abc").get()));
  EXPECT_EQ(FixedText(text.strValue), L"abc");
  // "abcdef" needs more than the room intDigits 5 gives, so the call fails and the earlier "abc"
  // is left in strValue.
  EXPECT_FALSE(PlaceWrittenValue(text, *Text(L"abcdef").get()));
  EXPECT_EQ(FixedText(text.strValue), L"abc");
}

// The quality follows the state as in QualityOfState: state 1 gives kQualityGood and then state 2
// gives kQualityCommFailure.
TEST(TagValue, UpdatesKeepTheVariantWellFormed) {
  MPInfo text = Point(1000, 1);
  SetFixedText(text.strValue, L"first");
  text.state = 1;
  loTagValue record{};
  ASSERT_TRUE(MakeTagValue(text, record));
  ASSERT_EQ(record.value.vt, VT_BSTR);
  EXPECT_EQ(record.quality, kQualityGood);

  SetFixedText(text.strValue, L"second");
  text.state = 2;
  ASSERT_TRUE(SetFlagValueForType(record, text));
  EXPECT_EQ(std::wstring(record.value.bstrVal), L"second");
  EXPECT_EQ(record.quality, kQualityCommFailure);

  // Number bits for a text tag: ignored, the string stays, quality bad.
  MPInfo number = Point(204, 1);
  number.state = 1;
  // A number for a text record is refused: the BSTR is kept, and only the quality drops to bad.
  EXPECT_FALSE(SetFlagValueForType(record, number));
  ASSERT_EQ(record.value.vt, VT_BSTR);
  EXPECT_EQ(std::wstring(record.value.bstrVal), L"second");
  EXPECT_EQ(record.quality, kQualityBad);
  // Frees the BSTR before MakeTagValue reuses the record.
  VariantClear(&record.value);

  // A text for a number tag likewise.
  ASSERT_TRUE(MakeTagValue(number, record));
  EXPECT_FALSE(SetFlagValueForType(record, text));
  // dataId 204 is Int32, so the record holds VT_I4, and the refused text leaves it that way.
  EXPECT_EQ(record.value.vt, VT_I4);

  // Unknown data type: VT_EMPTY, quality 0, failure.
  loTagValue empty{};
  EXPECT_FALSE(MakeTagValue(Point(7, 1), empty));
  EXPECT_EQ(empty.value.vt, VT_EMPTY);
  EXPECT_EQ(empty.quality, kQualityBad);
}

}  // namespace
}  // namespace tagdepot
