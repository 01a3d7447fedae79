/*
 * Builds a name and description table from the COM_HRESULT_CODES list and searches it linearly in
 * both directions. Lookups by code return the first matching entry; HResultText falls back to hex
 * text for codes outside the table.
 */
#include "platform/com/hresult.h"

#include <cstdio>
#include <cstring>

namespace platform::com {
namespace {

struct HResultEntry {
  HRESULT code;
  const char* name;
  const char* description;
};

// Each X entry becomes one row: the stringized macro argument is the name, and the value is cast
// to the signed type.
#define COM_HRESULT_ENTRY(name, value, text) {static_cast<HRESULT>(value), #name, text},
constexpr HResultEntry kHResults[] = {COM_HRESULT_CODES(COM_HRESULT_ENTRY)};
#undef COM_HRESULT_ENTRY

const HResultEntry* FindEntry(HRESULT hr) {
  for (const HResultEntry& entry : kHResults) {
    if (entry.code == hr) return &entry;
  }
  return nullptr;
}

}  // namespace

const char* HResultName(HRESULT hr) {
  const HResultEntry* entry = FindEntry(hr);
  return entry ? entry->name : nullptr;
}

const char* HResultDescription(HRESULT hr) {
  const HResultEntry* entry = FindEntry(hr);
  return entry ? entry->description : nullptr;
}

const char* HResultText(HRESULT hr) {
  if (const char* name = HResultName(hr)) return name;
  // "0x" plus eight hex digits and the terminator need 11 bytes, so 16 always suffices.
  thread_local char buffer[16];
  std::snprintf(buffer, sizeof buffer, "0x%08X", static_cast<unsigned>(hr));
  return buffer;
}

bool HResultFromName(const char* name, HRESULT* out) {
  if (name == nullptr) return false;
  for (const HResultEntry& entry : kHResults) {
    // Matching is exact and case-sensitive; *out is written only on a match.
    if (std::strcmp(entry.name, name) == 0) {
      *out = entry.code;
      return true;
    }
  }
  return false;
}

}  // namespace platform::com
