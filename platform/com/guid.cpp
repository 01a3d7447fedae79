/*
 * Compares GUIDs bytewise and converts them to and from their braced text form. Parsing checks the
 * length, the hyphen positions and the hex digits, reads each field as a big-endian hex number,
 * and writes *out only after every check has passed.
 */
#include "platform/com/guid.h"

#include <cstdio>
#include <cstring>

bool IsEqualGUID(REFGUID a, REFGUID b) {
  // Comparing raw bytes is exact because the fields pack into 16 bytes with no padding.
  return std::memcmp(&a, &b, sizeof(GUID)) == 0;
}

namespace platform::com {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads `digits` hex digits from text into *value; false on a non-hex digit.
bool ReadHex(const char* text, int digits, uint64_t* value) {
  uint64_t result = 0;
  for (int i = 0; i < digits; ++i) {
    int v = HexValue(text[i]);
    if (v < 0) return false;
    result = (result << 4) | static_cast<uint64_t>(v);
  }
  *value = result;
  return true;
}

}  // namespace

std::string GuidToString(REFGUID g) {
  // The 38 characters plus the terminator fit in 40.
  char text[40];
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3,
                g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return text;
}

bool GuidFromString(const char* text, GUID* out) {
  if (text == nullptr) return false;
  size_t length = std::strlen(text);
  if (length == 38) {
    // With braces the text is advanced past the opening one, so both forms share the offsets
    // below.
    if (text[0] != '{' || text[37] != '}') return false;
    ++text;
  } else if (length != 36) {
    return false;
  }
  // Hyphens sit at offsets 8, 13, 18 and 23 of the 36-character form.
  if (text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-') return false;
  uint64_t d1, d2, d3, d4a, d4b;
  if (!ReadHex(text, 8, &d1) || !ReadHex(text + 9, 4, &d2) || !ReadHex(text + 14, 4, &d3) ||
      !ReadHex(text + 19, 4, &d4a) || !ReadHex(text + 24, 12, &d4b)) {
    return false;
  }
  GUID g;
  g.Data1 = static_cast<uint32_t>(d1);
  g.Data2 = static_cast<uint16_t>(d2);
  g.Data3 = static_cast<uint16_t>(d3);
  g.Data4[0] = static_cast<uint8_t>(d4a >> 8);
  g.Data4[1] = static_cast<uint8_t>(d4a);
  // The last 12 digits form 48 bits; byte i takes the shift 40 - 8i, so Data4[2] gets the top byte
  // and Data4[7] the lowest.
  for (int i = 0; i < 6; ++i) g.Data4[2 + i] = static_cast<uint8_t>(d4b >> (40 - 8 * i));
  *out = g;
  return true;
}

}  // namespace platform::com
