// GUIDs: interface ids (IID) and class ids (CLSID), with the registry text
// form "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}".
#pragma once

#include <cstdint>
#include <string>

struct GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
};
using IID = GUID;
using CLSID = GUID;
using REFIID = const IID&;
using REFCLSID = const CLSID&;
using REFGUID = const GUID&;

bool IsEqualGUID(REFGUID a, REFGUID b);
inline bool operator==(REFGUID a, REFGUID b) {
  return IsEqualGUID(a, b);
}

namespace platform::com {

// "{6B29FC40-CA47-1067-B31D-00DD010662DA}" (upper-case hex, braces).
std::string GuidToString(REFGUID guid);
// Parses the text form, with or without braces, either case. False on any
// deviation (length, separators, non-hex digits); *out is then untouched.
bool GuidFromString(const char* text, GUID* out);

}  // namespace platform::com
