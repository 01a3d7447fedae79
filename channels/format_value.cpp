#include "channels/format_value.h"

#include <cstdio>
#include <cstring>

namespace channels {

namespace {

// Largest number of fraction digits honoured; more would only pad zeros
// beyond what the text can hold.
constexpr int32_t kMaxFracDigits = 200;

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

std::string Fixed(double value, int32_t fracDigits) {
  char buffer[512];
  const int written = std::snprintf(buffer, sizeof buffer, "%.*f", static_cast<int>(fracDigits), value);
  if (written < 0) return std::string();
  return std::string(buffer, std::min(static_cast<std::size_t>(written), sizeof buffer - 1));
}

// Keeps the last intDigits integer digits (and the point and fraction).
std::string CutToWidth(const std::string& text, int32_t intDigits, int32_t fracDigits) {
  if (intDigits <= 0) return text;
  const bool negative = !text.empty() && text[0] == '-';
  const std::string sign = negative ? "-" : "";
  const std::string body = negative ? text.substr(1) : text;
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
  const uint64_t low16 = rawValue & 0xFFFFu;
  const uint64_t low32 = rawValue & 0xFFFFFFFFu;
  std::string text;
  switch (dataId) {
    case 100:
      text = DigitsInBase(low16, 2);
      break;
    case 200:
      text = DigitsInBase(low32, 2);
      break;
    case 400:
      text = DigitsInBase(rawValue, 2);
      break;
    case 101:
      text = DigitsInBase(low16, 8);
      break;
    case 201:
      text = DigitsInBase(low32, 8);
      break;
    case 401:
      text = DigitsInBase(rawValue, 8);
      break;
    case 102:
      text = DigitsInBase(low16, 16);
      break;
    case 202:
      text = DigitsInBase(low32, 16);
      break;
    case 402:
      text = DigitsInBase(rawValue, 16);
      break;
    case 103:
    case 203:
    case 403: {
      const uint64_t value = dataId == 103 ? low16 : dataId == 203 ? low32 : rawValue;
      std::string digits = DigitsInBase(value, 16);
      if (digits.find_first_not_of("0123456789") != std::string::npos) digits = "0";
      text = InsertPoint(digits, fracDigits);
      break;
    }
    case 104:
      text = SignedScaled(static_cast<int16_t>(low16), fracDigits);
      break;
    case 204:
      text = SignedScaled(static_cast<int32_t>(low32), fracDigits);
      break;
    case 404:
      text = SignedScaled(static_cast<int64_t>(rawValue), fracDigits);
      break;
    case 105:
      text = InsertPoint(DigitsInBase(low16, 10), fracDigits);
      break;
    case 205:
      text = InsertPoint(DigitsInBase(low32, 10), fracDigits);
      break;
    case 405:
      text = InsertPoint(DigitsInBase(rawValue, 10), fracDigits);
      break;
    case 206: {
      const uint32_t bits = static_cast<uint32_t>(low32);
      float value;
      std::memcpy(&value, &bits, sizeof value);
      text = Fixed(value, fracDigits);
      break;
    }
    case 406: {
      double value;
      std::memcpy(&value, &rawValue, sizeof value);
      text = Fixed(value, fracDigits);
      break;
    }
    default:
      break;
  }
  text = CutToWidth(text, intDigits, fracDigits);
  if (text.size() > kMaxValueText) text.resize(kMaxValueText);
  return text;
}

}  // namespace channels
