#include "channels/format_value.h"

#include <gtest/gtest.h>

#include <cstring>

#include "channels/write_back.h"
#include "tests/channels/written_point.h"

namespace {

struct FormatCase {
  uint64_t raw;
  int32_t dataId;
  int32_t intDigits;
  int32_t fracDigits;
  const char* expected;
};

uint64_t Bits(double value) {
  uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

uint64_t Bits(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

TEST(FormatValueText, EveryDataTypeAndTheWidthCut) {
  const FormatCase cases[] = {
      // binary, no leading zeros; only the type's low bits count
      {0b1011, 100, 0, 0, "1011"},
      {0, 100, 0, 0, "0"},
      {0x1'0001, 100, 0, 0, "1"},
      {0xFFFF'FFFF'0000'0003ull, 200, 0, 0, "11"},
      {0x8000'0000'0000'0000ull, 400, 0, 0, "1000000000000000000000000000000000000000000000000000000000000000"},
      // octal and hex of the unsigned value
      {8, 101, 0, 0, "10"},
      {0xFFFF'FFFF'FFFF'FFFFull, 201, 0, 0, "37777777777"},
      {0xBEEF, 102, 0, 0, "BEEF"},
      {0xABCDEF0123456789ull, 402, 0, 0, "ABCDEF0123456789"},
      // decimal-looking hex: a point before the last p digits, "0" on a letter
      {0x1234, 103, 0, 2, "12.34"},
      {0x5, 103, 0, 3, "0.005"},
      {0x12, 103, 0, 0, "12"},
      {0x1A, 203, 0, 0, "0"},
      {0x1A, 203, 0, 1, "0.0"},
      // signed and unsigned decimal, scaled
      {static_cast<uint16_t>(-15), 104, 5, 1, "-1.5"},
      {static_cast<uint16_t>(-5), 104, 5, 1, "-0.5"},
      {static_cast<uint16_t>(-32768), 104, 0, 0, "-32768"},
      {0xFFFF'FFFF'FFFF'FFFFull, 404, 0, 0, "-1"},
      {0x8000'0000'0000'0000ull, 404, 0, 0, "-9223372036854775808"},
      {1250, 205, 0, 2, "12.50"},
      {0xFFFF'FFFF'FFFF'FFFFull, 405, 0, 0, "18446744073709551615"},
      {0, 105, 0, 2, "0.00"},
      // floating point with p decimals
      {Bits(2.5f), 206, 0, 2, "2.50"},
      {Bits(-0.125), 406, 0, 3, "-0.125"},
      // the width cut: last intDigits integer digits
      {100012, 204, 4, 0, "0012"},
      {static_cast<uint32_t>(-12345), 204, 1, 3, "-2.345"},
      {12, 204, 4, 0, "12"},
      // intDigits 0 keeps the whole text instead of cutting it empty
      {100012, 204, 0, 0, "100012"},
      // codes without a format
      {5, 1000, 0, 0, ""},
      {5, 300, 0, 0, ""},
  };
  for (const FormatCase& c : cases) {
    EXPECT_EQ(channels::FormatValueText(c.raw, c.dataId, c.intDigits, c.fracDigits), c.expected)
        << "dataId " << c.dataId << " raw " << c.raw << " digits " << c.intDigits << "," << c.fracDigits;
  }
}

TEST(FormatValueText, NeverLongerThan255Characters) {
  EXPECT_EQ(channels::FormatValueText(Bits(1e300), 406, 0, 100).size(), channels::kMaxValueText);
}

using channels_test::WrittenPoint;

TEST(WriteBackMessage, ValueTextByAddressAndDataType) {
  // A bit point sends the low 16 bits as a number, whatever its data type.
  EXPECT_EQ(channels::WriteBackMessage(WrittenPoint(11, 100, 0, 1, 0, 0)),
            "{\"monitorId\":\"11\",\"value\":\"1\",\"markId\":1}");
  EXPECT_EQ(channels::WriteBackMessage(WrittenPoint(12, 104, 0, 0x1'FFFF, 0, 0)),
            "{\"monitorId\":\"12\",\"value\":\"65535\",\"markId\":1}");
  EXPECT_EQ(channels::WriteBackMessage(WrittenPoint(-3, 104, 1, static_cast<uint16_t>(-15), 5, 1)),
            "{\"monitorId\":\"-3\",\"value\":\"-1.5\",\"markId\":1}");
  MPInfo text = WrittenPoint(13, 1000, 1, 0, 0, 0);
  SetFixedText(text.strValue, L"温度 \"hot\"\\");
  EXPECT_EQ(channels::WriteBackMessage(text),
            "{\"monitorId\":\"13\",\"value\":\"\xE6\xB8\xA9\xE5\xBA\xA6 \\\"hot\\\"\\\\\",\"markId\":1}");
}

}  // namespace
