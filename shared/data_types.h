// The platform's data type codes (MPInfo::dataId): one table that every
// reader and writer of value texts and raw values consults.
//
// Families by the hundreds: 1xx 16-bit, 2xx 32-bit, 4xx 64-bit values in the
// low bytes of rawValue; the last digit gives the text form (0 binary,
// 1 octal, 2 hex, 3 hex digits shown as a decimal number, 4 signed decimal,
// 5 unsigned decimal, 6 floating point: 206 float, 406 double). 1000 is a
// text point (strValue).
#pragma once

#include <cstdint>

// X(code, form, bytes)
#define TAGWELL_DATA_TYPES(X)                                                                                        \
  X(100, Binary, 2)                                                                                                  \
  X(101, Octal, 2) X(102, Hex, 2) X(103, HexAsDecimal, 2) X(104, Signed, 2) X(105, Unsigned, 2) X(200, Binary, 4)    \
      X(201, Octal, 4) X(202, Hex, 4) X(203, HexAsDecimal, 4) X(204, Signed, 4) X(205, Unsigned, 4) X(206, Float, 4) \
          X(400, Binary, 8) X(401, Octal, 8) X(402, Hex, 8) X(403, HexAsDecimal, 8) X(404, Signed, 8)                \
              X(405, Unsigned, 8) X(406, Double, 8) X(1000, Text, 0)

// The code of a text point.
inline constexpr int32_t kTextDataId = 1000;

// How a code writes its value as text.
enum class DataForm { Binary, Octal, Hex, HexAsDecimal, Signed, Unsigned, Float, Double, Text };

struct DataType {
  int32_t code;
  DataForm form;
  uint8_t bytes;  // bytes of rawValue the value fills: 2, 4 or 8; 0 for text
};

inline constexpr DataType kDataTypes[] = {
#define TAGWELL_DATA_TYPE_ROW(code, form, bytes) {code, DataForm::form, bytes},
    TAGWELL_DATA_TYPES(TAGWELL_DATA_TYPE_ROW)
#undef TAGWELL_DATA_TYPE_ROW
};

// The table's row for `code`; null for a code outside the table.
constexpr const DataType* FindDataType(int32_t code) {
  for (const DataType& type : kDataTypes) {
    if (type.code == code) return &type;
  }
  return nullptr;
}

// The digit base of an integer form: 2, 8, 16 (hex and hex shown as
// decimal) or 10; 0 for floating point and text.
constexpr int BaseOf(DataForm form) {
  switch (form) {
    case DataForm::Binary:
      return 2;
    case DataForm::Octal:
      return 8;
    case DataForm::Hex:
    case DataForm::HexAsDecimal:
      return 16;
    case DataForm::Signed:
    case DataForm::Unsigned:
      return 10;
    default:
      return 0;
  }
}

static_assert(FindDataType(104)->form == DataForm::Signed && FindDataType(104)->bytes == 2);
static_assert(FindDataType(206)->bytes == 4 && FindDataType(406)->form == DataForm::Double);
static_assert(FindDataType(106) == nullptr && FindDataType(1000)->bytes == 0);
