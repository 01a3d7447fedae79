// ConvertValueText over every data type code and the fraction-digit rewrite.
#include "cloud/value_text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace cloud {
namespace {

uint64_t FloatBits(float f) {
  uint32_t bits;
  std::memcpy(&bits, &f, 4);
  return bits;
}
uint64_t DoubleBits(double d) {
  uint64_t bits;
  std::memcpy(&bits, &d, 8);
  return bits;
}

struct Case {
  int32_t dataId;
  int32_t fracDigits;
  const wchar_t* text;
  int width;          // bytes the code writes: 2, 4, 8; 0 = nothing written
  uint64_t expected;  // value of the written bytes (little-endian)
};

constexpr uint64_t kMax64 = ~uint64_t{0};

const Case kCases[] = {
    // fracDigits 0: radix by code, width by code.
    {100, 0, L"101", 2, 5},
    {101, 0, L"17", 2, 15},
    {102, 0, L"ff", 2, 0xff},
    {103, 0, L"1A", 2, 0x1a},
    {104, 0, L"-2", 2, 0xfffe},
    {104, 0, L"abc", 2, 0},
    {105, 0, L"65535", 2, 0xffff},
    {105, 0, L"65536", 2, 0},  // only the low 16 bits are stored
    {200, 0, L"11111111111111111111111111111111", 4, 0xffffffff},
    {201, 0, L"777", 4, 0777},
    {202, 0, L"0x7fffffff", 4, 0x7fffffff},
    {203, 0, L"DEADBEEF", 4, 0xdeadbeef},
    {204, 0, L"-123456", 4, static_cast<uint32_t>(-123456)},
    {205, 0, L"4000000000", 4, 4000000000u},
    {206, 0, L"1.5", 4, FloatBits(1.5f)},
    {206, 0, L"junk", 4, 0},
    {400, 0, L"1000000000000000000000000000000000000000000000000000000000000000", 8, uint64_t{1} << 63},
    {401, 0, L"1777777777777777777777", 8, kMax64},
    {402, 0, L"ffffffffffffffff", 8, kMax64},
    {402, 0, L"1ffffffffffffffff", 8, kMax64},  // saturates
    {403, 0, L"10", 8, 16},
    {404, 0, L"-9223372036854775808", 8, uint64_t{1} << 63},
    {404, 0, L"99999999999999999999", 8, (uint64_t{1} << 63) - 1},
    {404, 0, L"-99999999999999999999", 8, uint64_t{1} << 63},
    {405, 0, L"18446744073709551615", 8, kMax64},
    {406, 0, L"-2.25", 8, DoubleBits(-2.25)},
    {406, 0, L"1e999", 8, DoubleBits(__builtin_inf())},
    // fracDigits set: 103-105 and 203-205 become scaled integers.
    {104, 2, L"12.5", 2, 1250},
    {104, 2, L"12", 2, 1200},
    {104, 2, L"12.345", 2, 1234},  // cut, not rounded
    {104, 2, L"-3.14", 2, static_cast<uint16_t>(-314)},
    {104, 1, L"-1.5", 2, static_cast<uint16_t>(-15)},
    {104, 2, L"", 2, 0},
    {104, -1, L"12.5", 2, 12},     // a negative count keeps no fraction digits
    {104, 1000, L"1", 2, 0xffff},  // saturates at 32 bits, low 16 stored
    {105, 3, L"1.2", 2, 1200},
    {204, 2, L"-3.14", 4, static_cast<uint32_t>(-314)},
    {205, 2, L"99999999.99", 4, 0xffffffff},  // 32-bit parse saturates
    {203, 1, L"A.B", 4, 0xab},
    {206, 2, L"12.5", 4, FloatBits(12.5f)},  // floats are not rewritten
    {406, 2, L"12.5", 8, DoubleBits(12.5)},
    // Codes the rewrite does not cover are parsed as without fraction digits.
    {102, 1, L"ff", 2, 0xff},
    {200, 2, L"101", 4, 5},
    {404, 2, L"12.5", 8, 12},
    {405, 1, L"7", 8, 7},
};

TEST(ConvertValueText, Table) {
  for (const Case& c : kCases) {
    uint8_t raw[8];
    std::memset(raw, 0xAA, sizeof raw);
    ConvertValueText(c.text, 5, c.fracDigits, c.dataId, raw);
    uint64_t written = 0;
    for (int i = 0; i < c.width; ++i) written |= uint64_t{raw[i]} << (8 * i);
    const std::string label = std::to_string(c.dataId) + " frac " + std::to_string(c.fracDigits) + " '" +
                              std::string(c.text, c.text + std::wcslen(c.text)) + "'";
    EXPECT_EQ(written, c.expected) << label;
    for (int i = c.width; i < 8; ++i) EXPECT_EQ(raw[i], 0xAA) << label << ": byte " << i << " overwritten";
  }
}

TEST(ConvertValueText, TextCodeClearsAndUnknownCodeLeavesTheValue) {
  uint8_t raw[8];
  std::memset(raw, 0xAA, sizeof raw);
  ConvertValueText(L"17", 0, 0, 999, raw);
  for (uint8_t byte : raw) EXPECT_EQ(byte, 0xAA);
  ConvertValueText(L"hello", 0, 0, 1000, raw);
  for (uint8_t byte : raw) EXPECT_EQ(byte, 0);
}

TEST(ConvertValueText, OverlongTextIsCutNotOverrun) {
  // 600 digits: only the first 511 are read, and parsing saturates.
  const std::wstring text = L"1" + std::wstring(599, L'0');
  uint8_t raw[8] = {};
  ConvertValueText(text, 0, 0, 405, raw);
  uint64_t value;
  std::memcpy(&value, raw, 8);
  EXPECT_EQ(value, kMax64);
  ConvertValueText(L"1." + std::wstring(600, L'9'), 0, 2, 205, raw);
  uint32_t scaled;
  std::memcpy(&scaled, raw, 4);
  EXPECT_EQ(scaled, 199u);
}

}  // namespace
}  // namespace cloud
