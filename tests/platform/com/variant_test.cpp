/*
 * Exercises the COM-style value layer: a table of VariantChangeType cases, then in-place
 * conversion and flags, VariantCopy and VariantClear, BSTR lengths, HRESULT names, GUID text and
 * UTF-8 conversion. The Make helpers each build one typed Variant. Show turns any successful
 * result into UTF-8 text through a second conversion to VT_BSTR and WideToUtf8, so one text column
 * can hold results of every type. Each table case converts into a fresh Variant and checks the
 * HRESULT. It then checks either the target type and shown value, or that the destination is still
 * VT_EMPTY.
 */
#include "platform/com/variant.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "platform/com/guid.h"
#include "platform/com/hresult.h"

namespace {

using platform::com::Variant;

// Each Make helper sets vt and then the union member that vt selects, starting from a default
// Variant that the tests treat as VT_EMPTY.
Variant MakeI8(int64_t v) {
  Variant x;
  x.get()->vt = VT_I8;
  x.get()->llVal = v;
  return x;
}
Variant MakeUI8(uint64_t v) {
  Variant x;
  x.get()->vt = VT_UI8;
  x.get()->ullVal = v;
  return x;
}
Variant MakeR8(double v) {
  Variant x;
  x.get()->vt = VT_R8;
  x.get()->dblVal = v;
  return x;
}
Variant MakeR4(float v) {
  Variant x;
  x.get()->vt = VT_R4;
  x.get()->fltVal = v;
  return x;
}
Variant MakeBool(bool v) {
  Variant x;
  x.get()->vt = VT_BOOL;
  // VARIANT_TRUE has all bits set, which is why true converts to -1 and to 65535 in the table.
  x.get()->boolVal = v ? VARIANT_TRUE : VARIANT_FALSE;
  return x;
}
Variant MakeText(const wchar_t* text) {
  Variant x;
  x.get()->vt = VT_BSTR;
  x.get()->bstrVal = SysAllocString(text);
  return x;
}

// The converted value as text (the same conversion to VT_BSTR), so one table
// column describes results of every type.
std::string Show(const VARIANT& v) {
  // Empty gets its own marker because converting VT_EMPTY to VT_BSTR gives "", which would look
  // like an empty-string result.
  if (v.vt == VT_EMPTY) return "<empty>";
  Variant text;
  // Checked with EXPECT, so a failed display conversion is reported under the SCOPED_TRACE of the
  // case being shown.
  EXPECT_EQ(VariantChangeType(text.get(), &v, 0, VT_BSTR), S_OK);
  // The length comes from SysStringLen rather than from a terminator, so the whole BSTR is
  // converted.
  return platform::com::WideToUtf8(text.get()->bstrVal, SysStringLen(text.get()->bstrVal));
}

struct Case {
  const char* what;
  // Held by value, so each case owns its source, including any BSTR in it, for the whole loop.
  Variant source;
  VARTYPE target;
  HRESULT expected;
  const char* value;  // Show() of the result when expected succeeds
};

TEST(Variant, ChangeTypeTable) {
  // The table pins these rules. Doubles round half to even: 2.5 gives 2, 3.5 gives 4, and text
  // "12.5" to I4 gives 12. Out-of-range values and NaN give DISP_E_OVERFLOW. True is -1 in signed
  // types. Text may carry surrounding spaces, one sign or an exponent, but nothing else.
  // TRUE/false text converts only to VT_BOOL, in either case. UI8 max shows as
  // 18446744073709551616 in R8 because the nearest double is 2^64.
  const Case cases[] = {
      {"I8 fits I2", MakeI8(-32768), VT_I2, S_OK, "-32768"},
      {"I8 below I2", MakeI8(-32769), VT_I2, DISP_E_OVERFLOW, nullptr},
      {"I8 above UI2", MakeI8(65536), VT_UI2, DISP_E_OVERFLOW, nullptr},
      {"negative to UI4", MakeI8(-1), VT_UI4, DISP_E_OVERFLOW, nullptr},
      {"UI8 max to I8", MakeUI8(std::numeric_limits<uint64_t>::max()), VT_I8, DISP_E_OVERFLOW, nullptr},
      {"UI8 max to R8", MakeUI8(std::numeric_limits<uint64_t>::max()), VT_R8, S_OK, "18446744073709551616"},
      {"I8 max to UI8", MakeI8(std::numeric_limits<int64_t>::max()), VT_UI8, S_OK, "9223372036854775807"},
      {"R8 rounds half to even (2.5)", MakeR8(2.5), VT_I4, S_OK, "2"},
      {"R8 rounds half to even (3.5)", MakeR8(3.5), VT_I4, S_OK, "4"},
      {"R8 -0.4 to UI2", MakeR8(-0.4), VT_UI2, S_OK, "0"},
      {"R8 too large for I4", MakeR8(2147483647.6), VT_I4, DISP_E_OVERFLOW, nullptr},
      {"R8 2^63 to I8", MakeR8(9223372036854775808.0), VT_I8, DISP_E_OVERFLOW, nullptr},
      {"NaN to I4", MakeR8(std::nan("")), VT_I4, DISP_E_OVERFLOW, nullptr},
      {"R8 too large for R4", MakeR8(1e300), VT_R4, DISP_E_OVERFLOW, nullptr},
      {"R4 to R8 keeps value", MakeR4(12.5f), VT_R8, S_OK, "12.5"},
      {"R4 to text is shortest", MakeR4(0.1f), VT_BSTR, S_OK, "0.1"},
      {"number to bool", MakeR8(0.25), VT_BOOL, S_OK, "-1"},
      {"zero to bool", MakeI8(0), VT_BOOL, S_OK, "0"},
      {"true to I2", MakeBool(true), VT_I2, S_OK, "-1"},
      {"true to UI2 is all ones", MakeBool(true), VT_UI2, S_OK, "65535"},
      {"false to R8", MakeBool(false), VT_R8, S_OK, "0"},
      {"text to I4", MakeText(L" 42 "), VT_I4, S_OK, "42"},
      {"text with plus", MakeText(L"+7"), VT_I2, S_OK, "7"},
      {"text decimal to R4", MakeText(L"12.5"), VT_R4, S_OK, "12.5"},
      {"text decimal to I4 rounds", MakeText(L"12.5"), VT_I4, S_OK, "12"},
      {"text exponent", MakeText(L"1e3"), VT_UI2, S_OK, "1000"},
      {"text too large for I2", MakeText(L"40000"), VT_I2, DISP_E_OVERFLOW, nullptr},
      {"text beyond I8", MakeText(L"9223372036854775808"), VT_I8, DISP_E_OVERFLOW, nullptr},
      {"text UI8 max", MakeText(L"18446744073709551615"), VT_UI8, S_OK, "18446744073709551615"},
      {"text beyond double", MakeText(L"1e400"), VT_R8, DISP_E_OVERFLOW, nullptr},
      {"garbage text", MakeText(L"12abc"), VT_I4, DISP_E_TYPEMISMATCH, nullptr},
      {"empty text", MakeText(L""), VT_R8, DISP_E_TYPEMISMATCH, nullptr},
      {"non-ASCII text", MakeText(L"１２"), VT_I4, DISP_E_TYPEMISMATCH, nullptr},
      {"double sign", MakeText(L"+-1"), VT_I4, DISP_E_TYPEMISMATCH, nullptr},
      {"text true to bool", MakeText(L"TRUE"), VT_BOOL, S_OK, "-1"},
      {"text false to bool", MakeText(L"false"), VT_BOOL, S_OK, "0"},
      {"text true to I4", MakeText(L"true"), VT_I4, DISP_E_TYPEMISMATCH, nullptr},
      {"bool to text", MakeBool(true), VT_BSTR, S_OK, "-1"},
      {"text to text", MakeText(L"Grüße 状态"), VT_BSTR, S_OK, "Grüße 状态"},
      {"empty to I4", Variant(), VT_I4, S_OK, "0"},
      {"empty to text", Variant(), VT_BSTR, S_OK, ""},
      {"number to empty", MakeI8(1), VT_EMPTY, DISP_E_TYPEMISMATCH, nullptr},
      {"unsupported target", MakeI8(1), 17 /* VT_UI1 */, DISP_E_BADVARTYPE, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Variant result;
    // A fresh result for each case, so the failure check below can rely on it having started as
    // VT_EMPTY.
    HRESULT hr = VariantChangeType(result.get(), c.source.get(), 0, c.target);
    EXPECT_EQ(hr, c.expected) << platform::com::HResultText(hr);
    // The value is compared only when both sides succeed; a wrong HRESULT is already reported by
    // the line above.
    if (SUCCEEDED(c.expected) && SUCCEEDED(hr)) {
      EXPECT_EQ(result.get()->vt, c.target);
      EXPECT_EQ(Show(*result.get()), c.value);
    } else {
      EXPECT_EQ(result.get()->vt, VT_EMPTY) << "a failed conversion leaves the destination alone";
    }
  }
}

TEST(Variant, ChangeTypeInPlaceAndFlags) {
  Variant v = MakeText(L"123");
  // Source and destination are the same VARIANT, so the BSTR has to be read before the slot is
  // overwritten with the I4.
  ASSERT_EQ(VariantChangeType(v.get(), v.get(), 0, VT_I4), S_OK);
  EXPECT_EQ(v.get()->vt, VT_I4);
  EXPECT_EQ(v.get()->lVal, 123);
  // A failed in-place conversion keeps the value.
  Variant text = MakeText(L"x");
  EXPECT_EQ(VariantChangeType(text.get(), text.get(), 0, VT_I4), DISP_E_TYPEMISMATCH);
  EXPECT_EQ(text.get()->vt, VT_BSTR);
  Variant alpha;
  // Without VARIANT_ALPHABOOL, false converts to "0"; with it, the text is the word form.
  // MakeBool(false) is a temporary that lives until the end of this statement.
  ASSERT_EQ(VariantChangeType(alpha.get(), MakeBool(false).get(), VARIANT_ALPHABOOL, VT_BSTR), S_OK);
  EXPECT_STREQ(alpha.get()->bstrVal, L"False");
}

TEST(Variant, CopyAndClearOwnStrings) {
  Variant a = MakeText(L"hello");
  Variant b;
  ASSERT_EQ(VariantCopy(b.get(), a.get()), S_OK);
  // Different pointers show that VariantCopy made a new BSTR rather than sharing the source's.
  ASSERT_NE(a.get()->bstrVal, b.get()->bstrVal) << "a copy owns its own string";
  EXPECT_STREQ(b.get()->bstrVal, L"hello");
  // Copying onto itself must not lose the string before reading it, so the text survives.
  EXPECT_EQ(VariantCopy(b.get(), b.get()), S_OK);
  EXPECT_STREQ(b.get()->bstrVal, L"hello");
  VARIANT bad;
  VariantInit(&bad);
  bad.vt = 0x2000;  // an array: not supported
  EXPECT_EQ(VariantClear(&bad), DISP_E_BADVARTYPE);
  // A failed copy leaves the destination's earlier string in place, as the next line checks.
  EXPECT_EQ(VariantCopy(b.get(), &bad), DISP_E_BADVARTYPE);
  EXPECT_STREQ(b.get()->bstrVal, L"hello");
  ASSERT_EQ(VariantClear(a.get()), S_OK);
  EXPECT_EQ(a.get()->vt, VT_EMPTY);
}

TEST(Variant, BstrKeepsLengthAndEmbeddedZeros) {
  // The zero sits in the middle: a BSTR's length comes from its stored count, not from the first
  // zero.
  const wchar_t text[] = {L'a', 0, L'b'};
  BSTR s = SysAllocStringLen(text, 3);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(SysStringLen(s), 3u);
  // The byte length is the character count times sizeof(wchar_t), so this check holds whatever
  // width wchar_t has.
  EXPECT_EQ(SysStringByteLen(s), 3 * sizeof(wchar_t));
  EXPECT_EQ(s[1], 0);
  // s[3] lies past the counted length and is the terminator placed after the three characters.
  EXPECT_EQ(s[3], 0);
  // Reallocation replaces s through the pointer, and the length follows the new text: 11
  // characters.
  ASSERT_TRUE(SysReAllocString(&s, L"longer text"));
  EXPECT_EQ(SysStringLen(s), 11u);
  SysFreeString(s);
  // A null input gives a null BSTR, and SysStringLen treats null as length zero.
  EXPECT_EQ(SysAllocString(nullptr), nullptr);
  EXPECT_EQ(SysStringLen(nullptr), 0u);
}

TEST(HResult, NamesComeFromOneTable) {
  EXPECT_STREQ(platform::com::HResultName(E_FAIL), "E_FAIL");
  // A code outside the usual COM set, here the one named OPC_E_BADRIGHTS, is found in the same
  // table.
  EXPECT_STREQ(platform::com::HResultName(static_cast<HRESULT>(0xC0040006u)), "OPC_E_BADRIGHTS");
  EXPECT_EQ(platform::com::HResultName(0x12345), nullptr);
  // With no name to give, HResultText falls back to 0x plus eight hex digits.
  EXPECT_STREQ(platform::com::HResultText(0x12345), "0x00012345");
  HRESULT hr;
  // HResultFromName is the reverse lookup over the same table.
  ASSERT_TRUE(platform::com::HResultFromName("DISP_E_OVERFLOW", &hr));
  EXPECT_EQ(hr, DISP_E_OVERFLOW);
  // FAILED and SUCCEEDED look only at the sign bit, so S_FALSE, though nonzero, still counts as
  // success.
  EXPECT_TRUE(FAILED(CLASS_E_NOAGGREGATION));
  EXPECT_TRUE(SUCCEEDED(S_FALSE));
}

TEST(Guid, TextFormRoundTripsAndRejectsMalformed) {
  GUID g;
  // Lowercase hex with braces is accepted; GuidToString writes uppercase with braces.
  ASSERT_TRUE(platform::com::GuidFromString("{6b29fc40-ca47-1067-b31d-00dd010662da}", &g));
  EXPECT_EQ(platform::com::GuidToString(g), "{6B29FC40-CA47-1067-B31D-00DD010662DA}");
  GUID h;
  // Braces are optional on input, and both forms give equal GUIDs.
  ASSERT_TRUE(platform::com::GuidFromString("6B29FC40-CA47-1067-B31D-00DD010662DA", &h));
  EXPECT_TRUE(IsEqualGUID(g, h));
  // Refused inputs: empty text, an unclosed brace, a wrong separator, a non-hex digit, and one
  // digit too few.
  for (const char* bad : {"", "{6B29FC40-CA47-1067-B31D-00DD010662DA", "{6B29FC40xCA47-1067-B31D-00DD010662DA}",
                          "{6B29FC4G-CA47-1067-B31D-00DD010662DA}", "6B29FC40-CA47-1067-B31D-00DD010662D"}) {
    EXPECT_FALSE(platform::com::GuidFromString(bad, &h)) << bad;
  }
}

TEST(Utf8, RoundTripsAndReplacesInvalid) {
  // Includes non-ASCII text and a character above U+FFFF, so the round trip covers three- and
  // four-byte UTF-8 sequences.
  std::wstring wide = L"B1_状态 \U0001F600";
  EXPECT_EQ(platform::com::Utf8ToWide(platform::com::WideToUtf8(wide)), wide);
  // A sequence cut off at the end of the input becomes a single U+FFFD.
  EXPECT_EQ(platform::com::Utf8ToWide(std::string("a\xC3")), L"a\uFFFD");
  // An overlong encoding is not decoded: each of its two bytes is replaced by U+FFFD.
  EXPECT_EQ(platform::com::Utf8ToWide(std::string("\xC0\x80")), L"\uFFFD\uFFFD") << "overlong forms are refused";
}

}  // namespace
