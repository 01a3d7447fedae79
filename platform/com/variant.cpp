/*
 * Converts between the supported VARIANT types. Numeric and boolean conversions pass through
 * Number: ToNumber reads the source (parsing a BSTR) into a signed, unsigned or double form, and
 * ToInteger, AsDouble or IsZero fit it into the target. Conversions to text go through ToText.
 * Convert builds a separate VARIANT, so VariantChangeType clears the destination only after
 * success, which also lets dest and src be the same variant. One type table drives both the
 * support check and the name lookups.
 */
#include "platform/com/variant.h"

#include <strings.h>
#include <cctype>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstring>

#include "cbl/utf8.h"

namespace {

// A numeric value on its way between two types: the widest form of its kind.
struct Number {
  // kind says which of s, u or d holds the value; the other two stay zero.
  enum Kind { kSigned, kUnsigned, kDouble } kind = kSigned;
  int64_t s = 0;
  uint64_t u = 0;
  double d = 0;
  // fromBool lets ToInteger keep true as all ones in unsigned targets instead of refusing -1.
  bool fromBool = false;  // a VT_BOOL source: true is -1
};

Number Signed(int64_t v, bool fromBool = false) {
  Number n;
  n.kind = Number::kSigned;
  n.s = v;
  n.fromBool = fromBool;
  return n;
}
Number Unsigned(uint64_t v) {
  Number n;
  n.kind = Number::kUnsigned;
  n.u = v;
  return n;
}
Number Double(double v) {
  Number n;
  n.kind = Number::kDouble;
  n.d = v;
  return n;
}

bool IsBlank(wchar_t c) {
  return c == L' ' || c == L'\t' || c == L'\r' || c == L'\n' || c == L'\v' || c == L'\f';
}

// Parses a BSTR as a number (or, when `forBool`, also "true"/"false").
HRESULT ParseNumber(BSTR text, bool forBool, Number* out) {
  // Blanks are trimmed at both ends. Empty text, text longer than 400 characters and any character
  // at or below zero or above 0x7E are then refused.
  unsigned length = SysStringLen(text);
  unsigned begin = 0;
  while (begin < length && IsBlank(text[begin])) ++begin;
  while (length > begin && IsBlank(text[length - 1])) --length;
  if (begin == length || length - begin > 400) return DISP_E_TYPEMISMATCH;
  std::string narrow;
  narrow.reserve(length - begin);
  for (unsigned i = begin; i < length; ++i) {
    if (text[i] <= 0 || text[i] > 0x7E) return DISP_E_TYPEMISMATCH;
    narrow.push_back(static_cast<char>(text[i]));
  }
  if (forBool) {
    if (strcasecmp(narrow.c_str(), "true") == 0) {
      *out = Signed(-1, true);
      return S_OK;
    }
    if (strcasecmp(narrow.c_str(), "false") == 0) {
      *out = Signed(0, true);
      return S_OK;
    }
  }
  // Integers are tried before doubles. "42" becomes signed, and "18446744073709551615" overflows
  // int64 and becomes unsigned. "1.5" or "1e3" fall through to the double parse.
  const char* first = narrow.data();
  const char* last = first + narrow.size();
  // from_chars takes no '+' sign.
  if (*first == '+') {
    ++first;
    // A second sign after the '+' is refused, so "+-1" is not read as -1.
    if (first == last || *first == '-' || *first == '+') return DISP_E_TYPEMISMATCH;
  }
  int64_t s;
  auto rs = std::from_chars(first, last, s);
  if (rs.ec == std::errc() && rs.ptr == last) {
    *out = Signed(s);
    return S_OK;
  }
  uint64_t u;
  auto ru = std::from_chars(first, last, u);
  if (ru.ec == std::errc() && ru.ptr == last) {
    *out = Unsigned(u);
    return S_OK;
  }
  double d;
  auto rd = std::from_chars(first, last, d, std::chars_format::general);
  // The end pointer is checked first, so trailing text is a type mismatch. A fully matched but
  // out-of-range value such as "1e999" is an overflow.
  if (rd.ptr != last) return DISP_E_TYPEMISMATCH;
  if (rd.ec == std::errc::result_out_of_range) return DISP_E_OVERFLOW;
  if (rd.ec != std::errc()) return DISP_E_TYPEMISMATCH;
  *out = Double(d);
  return S_OK;
}

// VT_EMPTY reads as 0 and VT_BOOL as -1 or 0 with fromBool set. Only a BSTR can fail on its
// contents, and types not listed give DISP_E_BADVARTYPE.
HRESULT ToNumber(const VARIANT& src, bool forBool, Number* out) {
  switch (src.vt) {
    case VT_EMPTY:
      *out = Signed(0);
      return S_OK;
    case VT_I2:
      *out = Signed(src.iVal);
      return S_OK;
    case VT_I4:
      *out = Signed(src.lVal);
      return S_OK;
    case VT_I8:
      *out = Signed(src.llVal);
      return S_OK;
    case VT_BOOL:
      *out = Signed(src.boolVal ? -1 : 0, true);
      return S_OK;
    case VT_UI2:
      *out = Unsigned(src.uiVal);
      return S_OK;
    case VT_UI4:
      *out = Unsigned(src.ulVal);
      return S_OK;
    case VT_UI8:
      *out = Unsigned(src.ullVal);
      return S_OK;
    case VT_R4:
      *out = Double(src.fltVal);
      return S_OK;
    case VT_R8:
      *out = Double(src.dblVal);
      return S_OK;
    case VT_BSTR:
      return ParseNumber(src.bstrVal, forBool, out);
    default:
      return DISP_E_BADVARTYPE;
  }
}

// Fits a number into an integer type of `bits` value bits (15, 31, 63 signed;
// 16, 32, 64 unsigned). Doubles round half to even.
HRESULT ToInteger(const Number& n, bool isSigned, int bits, int64_t* s, uint64_t* u) {
  // upper is 2^bits. So VT_I2 (15 bits) allows -32768..32767 and VT_UI2 (16 bits) allows 0..65535.
  const double upper = std::ldexp(1.0, bits);
  const double lower = isSigned ? -upper : 0.0;
  switch (n.kind) {
    case Number::kSigned:
      // Here true converted to VT_UI2 gives 65535 instead of an overflow. The 64-bit case is
      // written apart because shifting by 64 is undefined.
      if (!isSigned && n.fromBool) {
        // True (-1) keeps its all-ones bits in an unsigned type.
        *u = n.s == 0 ? 0 : (bits == 64 ? ~0ull : (1ull << bits) - 1);
        return S_OK;
      }
      if (isSigned) {
        // At 63 bits every int64 fits, so the check and its shift apply only below that.
        if (bits < 63 && (n.s < -(int64_t{1} << bits) || n.s >= (int64_t{1} << bits))) return DISP_E_OVERFLOW;
        *s = n.s;
      } else {
        if (n.s < 0 || (bits < 64 && static_cast<uint64_t>(n.s) >= (1ull << bits))) return DISP_E_OVERFLOW;
        *u = static_cast<uint64_t>(n.s);
      }
      return S_OK;
    case Number::kUnsigned:
      if (isSigned) {
        // bits is at most 63 for signed targets, so this shift is defined.
        if (n.u >= (1ull << bits)) return DISP_E_OVERFLOW;
        *s = static_cast<int64_t>(n.u);
      } else {
        if (bits < 64 && n.u >= (1ull << bits)) return DISP_E_OVERFLOW;
        *u = n.u;
      }
      return S_OK;
    case Number::kDouble: {
      if (std::isnan(n.d)) return DISP_E_OVERFLOW;
      // nearbyint rounds before the range test: 32767.4 gives 32767 and fits VT_I2, while 32767.5
      // rounds to the even 32768 and overflows. Infinities fail the range test as well.
      double r = std::nearbyint(n.d);
      if (r < lower || r >= upper) return DISP_E_OVERFLOW;
      if (isSigned) {
        *s = static_cast<int64_t>(r);
      } else {
        *u = static_cast<uint64_t>(r);
      }
      return S_OK;
    }
  }
  return E_UNEXPECTED;
}

// Integers above 2^53 may lose low bits in the double.
double AsDouble(const Number& n) {
  switch (n.kind) {
    case Number::kSigned:
      return static_cast<double>(n.s);
    case Number::kUnsigned:
      return static_cast<double>(n.u);
    case Number::kDouble:
      return n.d;
  }
  return 0;
}

bool IsZero(const Number& n) {
  switch (n.kind) {
    case Number::kSigned:
      return n.s == 0;
    case Number::kUnsigned:
      return n.u == 0;
    case Number::kDouble:
      return n.d == 0;
  }
  return true;
}

// Each byte becomes one wide character. The only callers pass the ASCII digits that to_chars
// produces.
BSTR AsciiToBstr(const char* text, size_t length) {
  BSTR result = SysAllocStringLen(nullptr, static_cast<unsigned>(length));
  if (result == nullptr) return nullptr;
  for (size_t i = 0; i < length; ++i) result[i] = static_cast<unsigned char>(text[i]);
  return result;
}

template <typename T>
BSTR FormatNumber(T value) {
  char buffer[64];
  auto r = std::to_chars(buffer, buffer + sizeof buffer, value);
  return AsciiToBstr(buffer, static_cast<size_t>(r.ptr - buffer));
}

HRESULT ToText(const VARIANT& src, unsigned short flags, BSTR* out) {
  BSTR text = nullptr;
  switch (src.vt) {
    case VT_EMPTY:
      text = SysAllocString(L"");
      break;
    case VT_I2:
      text = FormatNumber(src.iVal);
      break;
    case VT_I4:
      text = FormatNumber(src.lVal);
      break;
    case VT_I8:
      text = FormatNumber(src.llVal);
      break;
    case VT_UI2:
      text = FormatNumber(src.uiVal);
      break;
    case VT_UI4:
      text = FormatNumber(src.ulVal);
      break;
    case VT_UI8:
      text = FormatNumber(src.ullVal);
      break;
    case VT_R4:
      text = FormatNumber(src.fltVal);
      break;
    case VT_R8:
      text = FormatNumber(src.dblVal);
      break;
    // Without VARIANT_ALPHABOOL, true prints as "-1", its numeric value.
    case VT_BOOL:
      if (flags & VARIANT_ALPHABOOL) {
        text = SysAllocString(src.boolVal ? L"True" : L"False");
      } else {
        text = SysAllocString(src.boolVal ? L"-1" : L"0");
      }
      break;
    case VT_BSTR:
      // The source is copied by its length, so embedded NUL characters are kept.
      text = SysAllocStringLen(src.bstrVal, SysStringLen(src.bstrVal));
      break;
    default:
      return DISP_E_BADVARTYPE;
  }
  if (text == nullptr) return E_OUTOFMEMORY;
  *out = text;
  return S_OK;
}

// Converts into a fresh VARIANT `result` (owned by the caller on success).
HRESULT Convert(const VARIANT& src, unsigned short flags, VARTYPE vt, VARIANT* result) {
  // Both types are checked before result is touched. From VariantInit on, every failure leaves
  // result as VT_EMPTY, because vt is set only at the end.
  if (!platform::com::IsSupportedVarType(src.vt) || !platform::com::IsSupportedVarType(vt)) return DISP_E_BADVARTYPE;
  VariantInit(result);
  // Only an empty source converts to VT_EMPTY; every other source is a mismatch.
  if (vt == VT_EMPTY) return src.vt == VT_EMPTY ? S_OK : DISP_E_TYPEMISMATCH;
  if (vt == VT_BSTR) {
    BSTR text;
    HRESULT hr = ToText(src, flags, &text);
    if (FAILED(hr)) return hr;
    result->vt = VT_BSTR;
    result->bstrVal = text;
    return S_OK;
  }
  Number n;
  // "true" and "false" are accepted only when the target is VT_BOOL, so "true" to VT_I4 is a type
  // mismatch.
  HRESULT hr = ToNumber(src, vt == VT_BOOL, &n);
  if (FAILED(hr)) return hr;
  int64_t s = 0;
  uint64_t u = 0;
  switch (vt) {
    case VT_BOOL:
      // Any non-zero value is true, including 0.5 or the text "2".
      result->boolVal = IsZero(n) ? VARIANT_FALSE : VARIANT_TRUE;
      break;
    case VT_R8:
      result->dblVal = AsDouble(n);
      break;
    case VT_R4: {
      double d = AsDouble(n);
      // Infinities and NaN pass to float unchanged; only finite values beyond FLT_MAX, such as
      // 1e39, overflow.
      if (std::isfinite(d) && std::fabs(d) > FLT_MAX) return DISP_E_OVERFLOW;
      result->fltVal = static_cast<float>(d);
      break;
    }
    case VT_I2:
      if (FAILED(hr = ToInteger(n, true, 15, &s, &u))) return hr;
      result->iVal = static_cast<int16_t>(s);
      break;
    case VT_I4:
      if (FAILED(hr = ToInteger(n, true, 31, &s, &u))) return hr;
      result->lVal = static_cast<int32_t>(s);
      break;
    case VT_I8:
      if (FAILED(hr = ToInteger(n, true, 63, &s, &u))) return hr;
      result->llVal = s;
      break;
    case VT_UI2:
      if (FAILED(hr = ToInteger(n, false, 16, &s, &u))) return hr;
      result->uiVal = static_cast<uint16_t>(u);
      break;
    case VT_UI4:
      if (FAILED(hr = ToInteger(n, false, 32, &s, &u))) return hr;
      result->ulVal = static_cast<uint32_t>(u);
      break;
    case VT_UI8:
      if (FAILED(hr = ToInteger(n, false, 64, &s, &u))) return hr;
      result->ullVal = u;
      break;
    default:
      return DISP_E_BADVARTYPE;
  }
  result->vt = vt;
  return S_OK;
}

}  // namespace

// The value is cleared through its 64-bit member along with the reserved words, so no stale bits
// remain.
void VariantInit(VARIANT* v) {
  v->vt = VT_EMPTY;
  v->wReserved1 = v->wReserved2 = v->wReserved3 = 0;
  v->ullVal = 0;
}

HRESULT VariantClear(VARIANT* v) {
  if (v == nullptr) return E_INVALIDARG;
  // Variants of unsupported types are left untouched and refused.
  if (!platform::com::IsSupportedVarType(v->vt)) return DISP_E_BADVARTYPE;
  if (v->vt == VT_BSTR) SysFreeString(v->bstrVal);
  VariantInit(v);
  return S_OK;
}

HRESULT VariantCopy(VARIANT* dest, const VARIANT* src) {
  if (dest == nullptr || src == nullptr) return E_INVALIDARG;
  // Copying a variant onto itself returns at once without allocating.
  if (dest == src) return S_OK;
  if (!platform::com::IsSupportedVarType(src->vt)) return DISP_E_BADVARTYPE;
  // The new BSTR is made before dest is cleared, so on E_OUTOFMEMORY dest keeps its old value.
  VARIANT copy = *src;
  if (src->vt == VT_BSTR && src->bstrVal != nullptr) {
    copy.bstrVal = SysAllocStringLen(src->bstrVal, SysStringLen(src->bstrVal));
    if (copy.bstrVal == nullptr) return E_OUTOFMEMORY;
  }
  HRESULT hr = VariantClear(dest);
  if (FAILED(hr)) {
    if (copy.vt == VT_BSTR) SysFreeString(copy.bstrVal);
    return hr;
  }
  *dest = copy;
  return S_OK;
}

HRESULT VariantChangeType(VARIANT* dest, const VARIANT* src, unsigned short flags, VARTYPE vt) {
  if (dest == nullptr || src == nullptr) return E_INVALIDARG;
  VARIANT result;
  HRESULT hr = Convert(*src, flags, vt, &result);
  if (FAILED(hr)) return hr;
  hr = VariantClear(dest);
  if (FAILED(hr)) {
    VariantClear(&result);
    return hr;
  }
  *dest = result;
  return S_OK;
}

// The locale id is ignored, so text is always read and written with '.' as the decimal point.
HRESULT VariantChangeTypeEx(VARIANT* dest, const VARIANT* src, LCID, unsigned short flags, VARTYPE vt) {
  return VariantChangeType(dest, src, flags, vt);
}

namespace platform::com {
namespace {

struct VarTypeEntry {
  VARTYPE vt;
  const char* name;
};
// One table serves the support check and both name lookups. A type added here is accepted by
// Convert, but ToNumber and ToText still return DISP_E_BADVARTYPE for it until their switches
// handle it.
constexpr VarTypeEntry kVarTypes[] = {
    {VT_EMPTY, "VT_EMPTY"}, {VT_I2, "VT_I2"},     {VT_I4, "VT_I4"},     {VT_R4, "VT_R4"},
    {VT_R8, "VT_R8"},       {VT_BSTR, "VT_BSTR"}, {VT_BOOL, "VT_BOOL"}, {VT_UI2, "VT_UI2"},
    {VT_UI4, "VT_UI4"},     {VT_I8, "VT_I8"},     {VT_UI8, "VT_UI8"},
};

}  // namespace

bool IsSupportedVarType(VARTYPE vt) {
  for (const VarTypeEntry& entry : kVarTypes) {
    if (entry.vt == vt) return true;
  }
  return false;
}

const char* VarTypeName(VARTYPE vt) {
  for (const VarTypeEntry& entry : kVarTypes) {
    if (entry.vt == vt) return entry.name;
  }
  return "VT_?";
}

bool VarTypeFromName(const char* name, VARTYPE* out) {
  if (name == nullptr) return false;
  for (const VarTypeEntry& entry : kVarTypes) {
    // Matching ignores case and works with or without the "VT_" prefix: "r8", "VT_R8" and "vt_r8"
    // all give VT_R8.
    if (strcasecmp(entry.name, name) == 0 || strcasecmp(entry.name + 3, name) == 0) {
      *out = entry.vt;
      return true;
    }
  }
  return false;
}

std::string WideToUtf8(const wchar_t* text, size_t length) {
  std::string out;
  out.reserve(length);
  for (size_t i = 0; i < length; ++i) {
    // Each wchar_t is taken as one code point, which suits the 32-bit wchar_t used here.
    cbl::AppendUtf8(out, static_cast<char32_t>(static_cast<uint32_t>(text[i])));
  }
  return out;
}

std::string WideToUtf8(const std::wstring& text) {
  return WideToUtf8(text.data(), text.size());
}

std::wstring Utf8ToWide(const char* text, size_t length) {
  std::wstring out;
  out.reserve(length);
  const std::string_view bytes(text, length);
  // The loop relies on DecodeUtf8 moving i past the bytes it read, giving one wide character per
  // decoded code point. reserve(length) is an upper bound because every code point takes at least
  // one byte.
  for (size_t i = 0; i < length;) out.push_back(static_cast<wchar_t>(cbl::DecodeUtf8(bytes, i)));
  return out;
}

std::wstring Utf8ToWide(const std::string& text) {
  return Utf8ToWide(text.data(), text.size());
}

}  // namespace platform::com
