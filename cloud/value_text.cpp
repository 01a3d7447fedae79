#include "cloud/value_text.h"

#include <locale.h>

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <limits>
#include <string>

#include "shared/data_types.h"

namespace cloud {
namespace {

// An integer text by the C library's strtoul rules: leading blanks, optional
// sign, optional "0x" in base 16, then digits up to the first other
// character. The magnitude saturates at `limit`; a minus sign negates a
// magnitude within it (two's complement).
uint64_t ParseInteger(std::wstring_view text, int base, uint64_t limit, bool& negative, bool& saturated) {
  size_t i = 0;
  while (i < text.size() && std::iswspace(static_cast<wint_t>(text[i]))) ++i;
  negative = false;
  saturated = false;
  if (i < text.size() && (text[i] == L'+' || text[i] == L'-')) negative = text[i++] == L'-';
  if (base == 16 && (text.substr(i, 2) == L"0x" || text.substr(i, 2) == L"0X")) i += 2;
  uint64_t magnitude = 0;
  for (; i < text.size(); ++i) {
    const wchar_t c = text[i];
    int digit;
    if (c >= L'0' && c <= L'9') {
      digit = c - L'0';
    } else if (c >= L'a' && c <= L'z') {
      digit = c - L'a' + 10;
    } else if (c >= L'A' && c <= L'Z') {
      digit = c - L'A' + 10;
    } else {
      break;
    }
    if (digit >= base) break;
    if (magnitude > (limit - static_cast<uint64_t>(digit)) / static_cast<uint64_t>(base)) {
      saturated = true;
      magnitude = limit;
    } else if (!saturated) {
      magnitude = magnitude * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
    }
  }
  return magnitude;
}

// Unsigned parse of `limit` width: saturates at the limit, else negates.
uint64_t ParseUnsigned(std::wstring_view text, int base, uint64_t limit) {
  bool negative;
  bool saturated;
  const uint64_t magnitude = ParseInteger(text, base, limit, negative, saturated);
  if (saturated) return limit;
  return negative ? (0 - magnitude) & limit : magnitude;
}

uint64_t ParseSigned64(std::wstring_view text) {
  constexpr uint64_t kMinMagnitude = uint64_t{1} << 63;  // of INT64_MIN
  bool negative;
  bool saturated;
  const uint64_t magnitude = ParseInteger(text, 10, kMinMagnitude, negative, saturated);
  if (negative) return 0 - magnitude;
  return magnitude < kMinMagnitude ? magnitude : kMinMagnitude - 1;
}

// Floating-point text by wcstod's rules in the "C" locale, so "." is the
// decimal point whatever locale the process runs in; out-of-range values
// saturate to infinity or zero, unparsable text gives 0.
locale_t CLocale() {
  static const locale_t locale = newlocale(LC_ALL_MASK, "C", locale_t{});
  return locale;
}

// The C library wants a zero-terminated text; the value texts are short, so
// a copy on the stack saves an allocation per value.
struct TerminatedText {
  explicit TerminatedText(std::wstring_view text) {
    const size_t count = std::min(text.size(), kMaxValueTextChars);
    text.copy(chars, count);
    chars[count] = L'\0';
  }
  wchar_t chars[kMaxValueTextChars + 1];
};

float ParseFloat(std::wstring_view text) {
  return wcstof_l(TerminatedText(text).chars, nullptr, CLocale());
}
double ParseDouble(std::wstring_view text) {
  return wcstod_l(TerminatedText(text).chars, nullptr, CLocale());
}

template <typename T>
uint64_t BitsOf(T value) {
  static_assert(sizeof(T) <= 8);
  uint64_t bits = 0;
  std::memcpy(&bits, &value, sizeof value);
  return bits;
}

uint64_t ParseByForm(std::wstring_view text, DataForm form) {
  constexpr uint64_t kAll = std::numeric_limits<uint64_t>::max();
  switch (form) {
    case DataForm::Binary:
    case DataForm::Octal:
    case DataForm::Hex:
    case DataForm::HexAsDecimal:
    case DataForm::Unsigned:
      return ParseUnsigned(text, BaseOf(form), kAll);
    case DataForm::Signed:
      return ParseSigned64(text);
    case DataForm::Float:
      return BitsOf(ParseFloat(text));
    case DataForm::Double:
      return BitsOf(ParseDouble(text));
    case DataForm::Text:
      break;
  }
  return 0;
}

// "12.345" with 2 fraction digits gives "1234"; "12" gives "1200".
std::wstring ScaledIntegerText(std::wstring_view text, int32_t fracDigits) {
  const size_t wanted = fracDigits < 0 ? 0 : static_cast<size_t>(fracDigits);
  std::wstring scaled;
  size_t fraction = 0;
  const size_t dot = text.find(L'.');
  if (dot == std::wstring_view::npos) {
    scaled.assign(text);
  } else {
    const std::wstring_view digits = text.substr(dot + 1, wanted);
    scaled.assign(text.substr(0, dot));
    scaled.append(digits);
    fraction = digits.size();
  }
  // Appending zeros past the working buffer changes nothing but the
  // saturation, so the text stays within it.
  while (fraction < wanted && scaled.size() < kMaxValueTextChars) {
    scaled += L'0';
    ++fraction;
  }
  return scaled;
}

// The 16- and 32-bit decimal-looking codes (x03-x05) read a fraction as a
// scaled integer; the 64-bit ones do not.
bool IsScaled(const DataType& type) {
  const bool decimal =
      type.form == DataForm::HexAsDecimal || type.form == DataForm::Signed || type.form == DataForm::Unsigned;
  return decimal && type.bytes <= 4;
}

}  // namespace

void ConvertValueText(std::wstring_view text, int32_t /*intDigits*/, int32_t fracDigits, int32_t dataId,
                      uint8_t (&rawValue)[8]) {
  text = text.substr(0, std::min(text.size(), kMaxValueTextChars));
  const size_t zero = text.find(L'\0');
  if (zero != std::wstring_view::npos) text = text.substr(0, zero);

  const DataType* type = FindDataType(dataId);
  if (type == nullptr) return;
  if (type->form == DataForm::Text) {
    std::memset(rawValue, 0, sizeof rawValue);
    return;
  }
  uint64_t value = 0;
  if (fracDigits != 0 && IsScaled(*type)) {
    value =
        ParseUnsigned(ScaledIntegerText(text, fracDigits), BaseOf(type->form), std::numeric_limits<uint32_t>::max());
  } else {
    value = ParseByForm(text, type->form);
  }
  for (size_t i = 0; i < type->bytes; ++i) rawValue[i] = static_cast<uint8_t>(value >> (8 * i));
}

}  // namespace cloud
