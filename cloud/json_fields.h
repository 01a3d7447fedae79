// Reading the platform's JSON replies and messages with cJSON: key lookup is
// case-insensitive; integers come from a decimal string when the item is a
// string, else from its number; texts are decoded from UTF-8.
//
// Thread-safe; no state.
#pragma once

#include <cjson/cJSON.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace cloud {

struct JsonDeleter {
  void operator()(cJSON* item) const { cJSON_Delete(item); }
};
using JsonPtr = std::unique_ptr<cJSON, JsonDeleter>;

// Parses the first JSON value of `text` (up to its first zero byte); text
// after that value is ignored. Null when unparsable.
JsonPtr ParseJson(const std::string& text);

// The member `key` of `object` (case-insensitive), or null when `object` is
// not an object or has no such member.
const cJSON* JsonMember(const cJSON* object, const char* key);

// Integer value of an item: a string by the "atoi" rules (leading blanks,
// optional sign, digits; anything else gives 0), a number truncated, both
// clamped to the 32-bit range; 0 for every other item and for null.
int32_t JsonInt(const cJSON* item);

// Text of a string item; empty for every other item and for null.
std::wstring JsonText(const cJSON* item);

// Integer "atoi" rules over a narrow text, clamped to the 32-bit range.
int32_t AtoiClamped(std::string_view text);

}  // namespace cloud
