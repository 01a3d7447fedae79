/*
 * Serialises VARIANTs and FILETIMEs to and from cJSON. AddVariantToJson writes the "vt" number and
 * a "value" item chosen by type, and VariantFromJson reverses it. It checks the type number first,
 * then the value's JSON kind and range, using the anonymous helpers for decimal strings, reals and
 * integers. VariantFromJson builds its result in a local VARIANT and touches *out only after every
 * check has passed. FileTimeToText and FileTimeFromText convert between FILETIME ticks and UTC
 * text, going through the Unix epoch with gmtime_r and timegm.
 */
#include "platform/com/variant_json.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace platform::com {
namespace {

// Accepts only text that is wholly a decimal number of T, so "", " 12" and "12x" fail, as does a
// value outside T's range such as "18446744073709551616" for uint64_t. For "12x", *out may already
// hold 12, but callers then drop the whole result.
template <typename T>
bool ParseDecimal(const char* text, T* out) {
  size_t length = std::strlen(text);
  auto r = std::from_chars(text, text + length, *out);
  return r.ec == std::errc() && r.ptr == text + length && length > 0;
}

// JSON has no NaN or infinity, so these become the three strings that RealFromJson accepts back,
// while every finite value stays a plain number.
cJSON* RealToJson(double v) {
  if (std::isnan(v)) return cJSON_CreateString("NaN");
  if (std::isinf(v)) return cJSON_CreateString(v > 0 ? "Infinity" : "-Infinity");
  return cJSON_CreateNumber(v);
}

// Inverse of RealToJson: a number, or exactly one of the case-sensitive spellings "NaN",
// "Infinity" and "-Infinity". Any other string fails.
bool RealFromJson(const cJSON* value, double* out) {
  if (cJSON_IsNumber(value)) {
    *out = value->valuedouble;
    return true;
  }
  if (!cJSON_IsString(value)) return false;
  if (std::strcmp(value->valuestring, "NaN") == 0) {
    *out = std::nan("");
  } else if (std::strcmp(value->valuestring, "Infinity") == 0) {
    *out = INFINITY;
  } else if (std::strcmp(value->valuestring, "-Infinity") == 0) {
    *out = -INFINITY;
  } else {
    return false;
  }
  return true;
}

// An integral JSON number within [low, high].
bool IntegerFromJson(const cJSON* value, double low, double high, int64_t* out) {
  if (!cJSON_IsNumber(value)) return false;
  double v = value->valuedouble;
  // The negated range test also makes NaN fail, and the trunc comparison rejects fractions. For
  // example, 1.5 fails while 2.0 passes as 2, and 32768 fails the range [-32768, 32767].
  if (!(v >= low && v <= high) || v != std::trunc(v)) return false;
  *out = static_cast<int64_t>(v);
  return true;
}

}  // namespace

void AddVariantToJson(cJSON* object, const VARIANT& v) {
  // "vt" is written for every type, including unsupported ones, whose "value" becomes null.
  cJSON_AddNumberToObject(object, "vt", v.vt);
  cJSON* value;
  char digits[32];
  switch (v.vt) {
    case VT_I2:
      value = cJSON_CreateNumber(v.iVal);
      break;
    case VT_I4:
      value = cJSON_CreateNumber(v.lVal);
      break;
    case VT_UI2:
      value = cJSON_CreateNumber(v.uiVal);
      break;
    case VT_UI4:
      value = cJSON_CreateNumber(v.ulVal);
      break;
    case VT_I8:
      // As a double, 9007199254740993 would read back as 9007199254740992, hence the string. The
      // 32-byte buffer holds the sign and all 20 digits of any 64-bit value.
      std::snprintf(digits, sizeof digits, "%lld", static_cast<long long>(v.llVal));
      value = cJSON_CreateString(digits);
      break;
    case VT_UI8:
      std::snprintf(digits, sizeof digits, "%llu", static_cast<unsigned long long>(v.ullVal));
      value = cJSON_CreateString(digits);
      break;
    case VT_R4:
      value = RealToJson(v.fltVal);
      break;
    case VT_R8:
      value = RealToJson(v.dblVal);
      break;
    case VT_BOOL:
      value = cJSON_CreateBool(v.boolVal != 0);
      break;
    case VT_BSTR:
      // The BSTR's character count, not a terminating zero, bounds the conversion, and a null
      // bstrVal has length 0.
      value = cJSON_CreateString(WideToUtf8(v.bstrVal, SysStringLen(v.bstrVal)).c_str());
      break;
    default:
      value = cJSON_CreateNull();
      break;
  }
  cJSON_AddItemToObject(object, "value", value);
}

HRESULT VariantFromJson(const cJSON* object, VARIANT* out, std::string* error) {
  const cJSON* vt = cJSON_GetObjectItemCaseSensitive(object, "vt");
  const cJSON* value = cJSON_GetObjectItemCaseSensitive(object, "value");
  int64_t type;
  // Fractions and negatives such as 3.5 or -1 give E_INVALIDARG here, before the supported-type
  // test.
  if (!IntegerFromJson(vt, 0, 65535, &type)) {
    *error = "\"vt\" must be a variant type number";
    return E_INVALIDARG;
  }
  if (!IsSupportedVarType(static_cast<VARTYPE>(type))) {
    *error = "unsupported variant type " + std::to_string(type);
    return DISP_E_BADVARTYPE;
  }
  // Kept local so that any failure leaves *out as it was.
  VARIANT result;
  VariantInit(&result);
  result.vt = static_cast<VARTYPE>(type);
  int64_t integer = 0;
  double real = 0;
  bool ok = true;
  switch (result.vt) {
    case VT_EMPTY:
      // Both a missing "value" member and JSON null are accepted.
      ok = value == nullptr || cJSON_IsNull(value);
      break;
    case VT_I2:
      ok = IntegerFromJson(value, -32768, 32767, &integer);
      result.iVal = static_cast<int16_t>(integer);
      break;
    case VT_I4:
      ok = IntegerFromJson(value, -2147483648.0, 2147483647.0, &integer);
      result.lVal = static_cast<int32_t>(integer);
      break;
    case VT_UI2:
      ok = IntegerFromJson(value, 0, 65535, &integer);
      result.uiVal = static_cast<uint16_t>(integer);
      break;
    case VT_UI4:
      ok = IntegerFromJson(value, 0, 4294967295.0, &integer);
      result.ulVal = static_cast<uint32_t>(integer);
      break;
    case VT_I8:
      // Must be a string, so a JSON number is rejected, and so is "-1" for VT_UI8, since
      // from_chars takes no minus sign for unsigned types.
      ok = cJSON_IsString(value) && ParseDecimal(value->valuestring, &result.llVal);
      break;
    case VT_UI8:
      ok = cJSON_IsString(value) && ParseDecimal(value->valuestring, &result.ullVal);
      break;
    case VT_R4:
      // NaN and the infinities pass through, and a finite value beyond the largest finite float
      // fails rather than becoming infinity. Smaller values are rounded to the nearest float.
      ok = RealFromJson(value, &real) && !(std::isfinite(real) && std::fabs(real) > 3.4028234663852886e38);
      result.fltVal = static_cast<float>(real);
      break;
    case VT_R8:
      ok = RealFromJson(value, &real);
      result.dblVal = real;
      break;
    case VT_BOOL:
      ok = cJSON_IsBool(value);
      result.boolVal = cJSON_IsTrue(value) ? VARIANT_TRUE : VARIANT_FALSE;
      break;
    case VT_BSTR:
      ok = cJSON_IsString(value);
      if (ok) {
        std::wstring text = Utf8ToWide(std::string(value->valuestring));
        // The length is counted in wide characters of the converted text, not UTF-8 bytes: "é" is
        // 2 bytes but 1 character.
        result.bstrVal = SysAllocStringLen(text.data(), static_cast<unsigned>(text.size()));
        // Returns without setting *error, and *out is unchanged because result was never copied
        // into it.
        if (result.bstrVal == nullptr) return E_OUTOFMEMORY;
      }
      break;
  }
  if (!ok) {
    *error = std::string("\"value\" does not hold a ") + VarTypeName(result.vt);
    return E_INVALIDARG;
  }
  // The old contents of *out are freed first. The struct copy then hands result's BSTR to *out
  // without a second allocation, which is why result is not cleared.
  VariantClear(out);
  *out = result;
  return S_OK;
}

std::string FileTimeToText(const FILETIME& time) {
  // Whole seconds since 1970 (negative before), rounded down, and the rest.
  int64_t sinceEpoch = static_cast<int64_t>(FileTimeToTicks(time) - kUnixEpochTicks);
  int64_t seconds = sinceEpoch / 10000000;
  int64_t fraction = sinceEpoch % 10000000;
  // Division truncates toward zero, so before 1970 the remainder is negative. For example, -5
  // ticks gives seconds 0 and fraction -5, corrected to -1 and 9999995, which prints as
  // 1969-12-31T23:59:59.9999995Z.
  if (fraction < 0) {
    fraction += 10000000;
    --seconds;
  }
  time_t whole = static_cast<time_t>(seconds);
  tm parts;
  gmtime_r(&whole, &parts);
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%07uZ", parts.tm_year + 1900, parts.tm_mon + 1,
                parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, static_cast<unsigned>(fraction));
  return text;
}

bool FileTimeFromText(const char* text, FILETIME* out) {
  if (text == nullptr) return false;
  size_t length = std::strlen(text);
  // 20 characters is the form without a fraction, and 28 is the form with a dot and 7 digits.
  if (length < 20 || length > 28 || text[length - 1] != 'Z') return false;
  int year, month, day, hour, minute, second, consumed = 0;
  // %n records where the fields stopped, and requiring 19 rejects one-digit fields such as
  // "2026-1-02T…".
  if (std::sscanf(text, "%4d-%2d-%2dT%2d:%2d:%2d%n", &year, &month, &day, &hour, &minute, &second, &consumed) != 6 ||
      consumed != 19) {
    return false;
  }
  unsigned fraction = 0;
  size_t at = 19;
  if (text[at] == '.') {
    size_t digits = 0;
    // Reads digits up to the 'Z', failing on a non-digit or an eighth digit. The padding loop then
    // scales the value to 100 ns units, so ".5" gives 5000000.
    for (++at; at < length - 1; ++at, ++digits) {
      if (text[at] < '0' || text[at] > '9' || digits >= 7) return false;
      fraction = fraction * 10 + static_cast<unsigned>(text[at] - '0');
    }
    for (; digits < 7; ++digits) fraction *= 10;
  }
  // Without a dot, the character after the seconds must be the final 'Z'. "SS.Z", with no digits,
  // passes with a zero fraction.
  if (at != length - 1) return false;
  if (year < 1601 || year > 9999 || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 ||
      second > 60) {
    return false;
  }
  tm parts{};
  parts.tm_year = year - 1900;
  parts.tm_mon = month - 1;
  parts.tm_mday = day;
  parts.tm_hour = hour;
  parts.tm_min = minute;
  parts.tm_sec = second;
  // timegm reads the fields as UTC and returns seconds since 1970, negative before it, which are
  // rebased onto kUnixEpochTicks before the fraction is added.
  int64_t seconds = timegm(&parts);
  *out = TicksToFileTime(static_cast<uint64_t>(static_cast<int64_t>(kUnixEpochTicks) + seconds * 10000000 + fraction));
  return true;
}

}  // namespace platform::com
