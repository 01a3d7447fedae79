/*
 * Turns a point's raw value into display text. FormatValueText picks the value's width and form
 * from its data type and renders the digits in the matching base, inserting a decimal point for
 * the fraction digits or printing the float or double. It then cuts the integer part to its width
 * and the whole text to kMaxValueText. The helpers keep no state.
 */
#include "channels/format_value.h"

#include <cstdio>
#include <cstring>

#include "shared/data_types.h"

namespace channels {

namespace {

// Largest number of fraction digits honoured; more would only pad zeros
// beyond what the text can hold.
constexpr int32_t kMaxFracDigits = 200;

// Builds the digits most significant first by prepending each remainder; 0x1F in base 16 gives
// "1F".
std::string DigitsInBase(uint64_t value, unsigned base) {
  static const char kDigits[] = "0123456789ABCDEF";
  if (value == 0) return "0";
  std::string text;
  while (value != 0) {
    text.insert(text.begin(), kDigits[value % base]);
    value /= base;
  }
  return text;
}

// "1234" with 2 fraction digits -> "12.34"; "5" with 3 -> "0.005".
std::string InsertPoint(const std::string& digits, int32_t fracDigits) {
  if (fracDigits <= 0) return digits;
  const std::size_t p = static_cast<std::size_t>(fracDigits);
  if (digits.size() <= p) return "0." + std::string(p - digits.size(), '0') + digits;
  return digits.substr(0, digits.size() - p) + "." + digits.substr(digits.size() - p);
}

std::string SignedScaled(int64_t value, int32_t fracDigits) {
  // The magnitude as unsigned, so the most negative value has one too.
  const uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  const std::string text = InsertPoint(DigitsInBase(magnitude, 10), fracDigits);
  return value < 0 ? "-" + text : text;
}

// The low `bits` bits of `value` as a two's complement number.
int64_t SignExtended(uint64_t value, unsigned bits) {
  switch (bits) {
    case 16:
      // For 16 and 32 bits the low bits are reinterpreted as signed, so 0xFFFF read as 16 bits is
      // -1; any other width takes all 64 bits as they are.
      return static_cast<int16_t>(value);
    case 32:
      return static_cast<int32_t>(value);
    default:
      return static_cast<int64_t>(value);
  }
}

std::string Fixed(double value, int32_t fracDigits) {
  char buffer[512];
  const int written = std::snprintf(buffer, sizeof buffer, "%.*f", static_cast<int>(fracDigits), value);
  if (written < 0) return std::string();
  // snprintf returns the full length even when it truncates, so the copy is capped at what the
  // buffer actually holds.
  return std::string(buffer, std::min(static_cast<std::size_t>(written), sizeof buffer - 1));
}

// Keeps the last intDigits integer digits (and the point and fraction).
std::string CutToWidth(const std::string& text, int32_t intDigits, int32_t fracDigits) {
  if (intDigits <= 0) return text;
  const bool negative = !text.empty() && text[0] == '-';
  const std::string sign = negative ? "-" : "";
  const std::string body = negative ? text.substr(1) : text;
  // The width counts the point and the fraction only when the text has a point: "-12345.67" with 3
  // integer and 2 fraction digits gives width 6 and the result "-345.67".
  const std::size_t width = text.find('.') != std::string::npos
                                ? static_cast<std::size_t>(intDigits) + 1 + static_cast<std::size_t>(fracDigits)
                                : static_cast<std::size_t>(intDigits);
  if (body.size() <= width) return text;
  return sign + body.substr(body.size() - width);
}

}  // namespace

std::string FormatValueText(uint64_t rawValue, int32_t dataId, int32_t intDigits, int32_t fracDigits) {
  if (fracDigits < 0) fracDigits = 0;
  if (fracDigits > kMaxFracDigits) fracDigits = kMaxFracDigits;
  const DataType* type = FindDataType(dataId);
  std::string text;
  // An unknown dataId, or a type of zero bytes, leaves the text empty, and CutToWidth then returns
  // it empty.
  if (type != nullptr && type->bytes != 0) {
    // The value is the low 16, 32 or 64 bits.
    const unsigned bits = 8u * type->bytes;
    // A shift by 64 would be undefined, so the 64-bit case keeps rawValue whole; for 16 bits the
    // mask is 0xFFFF.
    const uint64_t value = bits == 64 ? rawValue : rawValue & ((uint64_t{1} << bits) - 1);
    switch (type->form) {
      case DataForm::Binary:
      case DataForm::Octal:
      case DataForm::Hex:
        text = DigitsInBase(value, static_cast<unsigned>(BaseOf(type->form)));
        break;
      case DataForm::HexAsDecimal: {
        std::string digits = DigitsInBase(value, 16);
        // Hex digits pass as decimal only when none of them is a letter: 0x1234 gives "1234",
        // while 0x12AB gives "0".
        if (digits.find_first_not_of("0123456789") != std::string::npos) digits = "0";
        text = InsertPoint(digits, fracDigits);
        break;
      }
      case DataForm::Signed:
        text = SignedScaled(SignExtended(value, bits), fracDigits);
        break;
      case DataForm::Unsigned:
        text = InsertPoint(DigitsInBase(value, 10), fracDigits);
        break;
      case DataForm::Float: {
        // A float uses only the low 32 bits, copied bytewise into the float so its bit pattern is
        // read unchanged.
        const uint32_t low = static_cast<uint32_t>(value);
        float number;
        std::memcpy(&number, &low, sizeof number);
        text = Fixed(number, fracDigits);
        break;
      }
      case DataForm::Double: {
        double number;
        std::memcpy(&number, &value, sizeof number);
        text = Fixed(number, fracDigits);
        break;
      }
      case DataForm::Text:
        break;
    }
  }
  text = CutToWidth(text, intDigits, fracDigits);
  // The width cut keeps the whole fraction, so a long fraction can still exceed the limit; it is
  // truncated here.
  if (text.size() > kMaxValueText) text.resize(kMaxValueText);
  return text;
}

}  // namespace channels
