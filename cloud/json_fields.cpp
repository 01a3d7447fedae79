/*
 * Helpers over cJSON items: parsing into an owning pointer, member lookup that first rejects
 * anything but an object, and integer and text extraction. String items go through AtoiClamped or
 * FromUtf8, numbers through cJSON's own value, and every other kind falls back to 0 or empty.
 */
#include "cloud/json_fields.h"

#include <cctype>
#include <limits>

#include "cloud/text_codec.h"

namespace cloud {

JsonPtr ParseJson(const std::string& text) {
  return JsonPtr(cJSON_ParseWithOpts(text.c_str(), nullptr, /*require_null_terminated=*/0));
}

const cJSON* JsonMember(const cJSON* object, const char* key) {
  if (!cJSON_IsObject(object)) return nullptr;
  return cJSON_GetObjectItem(object, key);
}

int32_t AtoiClamped(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  int64_t magnitude = 0;
  // kLimit is 2147483648, one past INT32_MAX. The magnitude stops growing there, so "-2147483648"
  // still negates to INT32_MIN exactly, and any larger text clamps to INT32_MAX.
  constexpr int64_t kLimit = int64_t{std::numeric_limits<int32_t>::max()} + 1;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    magnitude = magnitude * 10 + (text[i] - '0');
    if (magnitude > kLimit) magnitude = kLimit;
  }
  const int64_t value = negative ? -magnitude : magnitude;
  if (value > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(value);
}

int32_t JsonInt(const cJSON* item) {
  if (cJSON_IsString(item)) return AtoiClamped(item->valuestring);
  // cJSON already clamps valueint to the int range.
  if (cJSON_IsNumber(item)) return item->valueint;
  return 0;
}

std::wstring JsonText(const cJSON* item) {
  if (!cJSON_IsString(item)) return {};
  return FromUtf8(std::string_view(item->valuestring));
}

}  // namespace cloud
