// VARIANT (a typed value) and BSTR (a length-prefixed wide string), with the
// OLE automation functions that create, copy, clear and convert them.
//
// Supported types: VT_EMPTY, VT_I2, VT_I4, VT_I8, VT_UI2, VT_UI4, VT_UI8,
// VT_R4, VT_R8, VT_BOOL (0 false, -1 true), VT_BSTR. A VARIANT of type
// VT_BSTR owns its string (bstrVal may be null: the empty string). None of
// the functions is tied to a thread; a VARIANT itself is not thread-safe.
#pragma once

#include <cstddef>
#include <string>

#include "platform/com/hresult.h"
#include "platform/com/types.h"

enum VARENUM : VARTYPE {
  VT_EMPTY = 0,
  VT_I2 = 2,
  VT_I4 = 3,
  VT_R4 = 4,
  VT_R8 = 5,
  VT_BSTR = 8,
  VT_BOOL = 11,
  VT_UI2 = 18,
  VT_UI4 = 19,
  VT_I8 = 20,
  VT_UI8 = 21,
};

struct VARIANT {
  VARTYPE vt;
  WORD wReserved1;
  WORD wReserved2;
  WORD wReserved3;
  union {
    int16_t iVal;
    int32_t lVal;
    int64_t llVal;
    uint16_t uiVal;
    uint32_t ulVal;
    uint64_t ullVal;
    float fltVal;
    double dblVal;
    VARIANT_BOOL boolVal;
    BSTR bstrVal;
  };
};
using VARIANTARG = VARIANT;

// --- BSTR ---------------------------------------------------------------
// A BSTR points at its first character; the length in bytes sits in the 4
// bytes before it and a terminating zero follows the text. Allocation
// failure returns nullptr.

// Copy of a zero-terminated text; nullptr for a null `text`.
BSTR SysAllocString(const OLECHAR* text);
// Copy of `length` characters (which may contain zeros); with a null `text`
// the characters are zero-filled.
BSTR SysAllocStringLen(const OLECHAR* text, unsigned length);
// Replaces *bstr by a copy of `text`; FALSE (and *bstr unchanged) on failure.
BOOL SysReAllocString(BSTR* bstr, const OLECHAR* text);
void SysFreeString(BSTR bstr);         // null is allowed
unsigned SysStringLen(BSTR bstr);      // characters; 0 for null
unsigned SysStringByteLen(BSTR bstr);  // bytes; 0 for null

// --- VARIANT ------------------------------------------------------------

// Sets the type to VT_EMPTY without looking at the old contents.
void VariantInit(VARIANT* v);
// Frees what the VARIANT owns and sets it to VT_EMPTY. DISP_E_BADVARTYPE
// (and nothing freed) for an unsupported type.
HRESULT VariantClear(VARIANT* v);
// Clears `dest`, then makes it a deep copy of `src` (a new string for
// VT_BSTR). dest == src is allowed and does nothing.
HRESULT VariantCopy(VARIANT* dest, const VARIANT* src);

// Flags for VariantChangeType.
inline constexpr unsigned short VARIANT_NOVALUEPROP = 0x01;
inline constexpr unsigned short VARIANT_ALPHABOOL = 0x02;  // VT_BOOL -> text gives "True"/"False"

// Converts `src` into type `vt` and stores the result in `dest` (which is
// cleared first; dest == src converts in place). Rules:
// - numeric to numeric: the value must fit the destination, else
//   DISP_E_OVERFLOW; floating point to integer rounds half to even;
// - VT_BOOL is 0 or -1; any non-zero number becomes -1;
// - to VT_BSTR: decimal text (shortest round-trip form for floats), booleans
//   as "-1"/"0" (or "True"/"False" with VARIANT_ALPHABOOL);
// - from VT_BSTR: the text parsed as a number (surrounding blanks allowed),
//   or for VT_BOOL also "true"/"false" in any case; anything else gives
//   DISP_E_TYPEMISMATCH, a number out of range DISP_E_OVERFLOW;
// - VT_EMPTY converts to 0, false or the empty string; nothing converts to
//   VT_EMPTY except VT_EMPTY;
// - an unsupported type on either side gives DISP_E_BADVARTYPE.
// On failure `dest` is left unchanged unless dest == src.
HRESULT VariantChangeType(VARIANT* dest, const VARIANT* src, unsigned short flags, VARTYPE vt);
// The same; the locale id is accepted and does not change the result.
HRESULT VariantChangeTypeEx(VARIANT* dest, const VARIANT* src, LCID lcid, unsigned short flags, VARTYPE vt);

namespace platform::com {

// True for the types listed above.
bool IsSupportedVarType(VARTYPE vt);
// "VT_R4" and so on; "VT_?" for others.
const char* VarTypeName(VARTYPE vt);
// The type for a name ("VT_R4" or "R4", any case); false when unknown.
bool VarTypeFromName(const char* name, VARTYPE* out);

// Wide <-> UTF-8. Invalid input sequences become U+FFFD.
std::string WideToUtf8(const wchar_t* text, size_t length);
std::string WideToUtf8(const std::wstring& text);
std::wstring Utf8ToWide(const char* text, size_t length);
std::wstring Utf8ToWide(const std::string& text);

// A VARIANT that clears itself; for tests and C++ callers.
class Variant {
 public:
  Variant() { VariantInit(&m_v); }
  Variant(const Variant& other) : Variant() { VariantCopy(&m_v, &other.m_v); }
  Variant& operator=(const Variant& other) {
    VariantCopy(&m_v, &other.m_v);
    return *this;
  }
  ~Variant() { VariantClear(&m_v); }
  VARIANT* get() { return &m_v; }
  const VARIANT* get() const { return &m_v; }

 private:
  VARIANT m_v;
};

}  // namespace platform::com
