// VARIANTs and FILETIMEs in JSON messages. A value travels as two members of
// its object: "vt" (the variant type number) and "value": null for VT_EMPTY,
// true/false for VT_BOOL, a string for VT_BSTR, a decimal string for VT_I8
// and VT_UI8 (JSON numbers lose precision past 2^53), a number for the other
// types ("NaN", "Infinity", "-Infinity" as strings for VT_R4/VT_R8).
// A time is UTC text "2026-12-12T13:37:57.1234567Z" (100 ns resolution).
#pragma once

#include <cjson/cJSON.h>

#include <string>

#include "platform/com/variant.h"

namespace platform::com {

// Adds "vt" and "value" to `object`.
void AddVariantToJson(cJSON* object, const VARIANT& value);
// Reads "vt" and "value" of `object` into *out (cleared first on success).
// E_INVALIDARG with *error set when they are missing, of the wrong kind, or
// out of the type's range; DISP_E_BADVARTYPE for an unsupported type.
HRESULT VariantFromJson(const cJSON* object, VARIANT* out, std::string* error);

std::string FileTimeToText(const FILETIME& time);
// False for anything but the form above (the fraction may have 0 to 7 digits).
bool FileTimeFromText(const char* text, FILETIME* out);

}  // namespace platform::com
