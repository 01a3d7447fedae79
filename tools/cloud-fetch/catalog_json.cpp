/*
 * Turns a BoxInfoList into one cJSON tree, box by box, group by group and point by point, then
 * prints it to a string. Each point's 8 value bytes are read little-endian by RawBits and shown
 * twice: as a fixed-width hex string and, through ValueItem, as the number or text its data type
 * code selects. Text fields reach JSON as UTF-8 through AddText.
 */
#include "tools/cloud-fetch/catalog_json.h"

#include <cjson/cJSON.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "cloud/json_fields.h"
#include "cloud/text_codec.h"

namespace cloud_fetch {
namespace {

uint64_t RawBits(const MPInfo& point) {
  uint64_t bits = 0;
  // Byte i fills bits 8i to 8i+7, so byte 0 is the least significant and the result does not
  // depend on the host's byte order.
  for (int i = 0; i < 8; ++i) bits |= uint64_t{point.rawValue[i]} << (8 * i);
  return bits;
}

void AddText(cJSON* object, const char* key, std::wstring_view text) {
  cJSON_AddStringToObject(object, key, cloud::ToUtf8(text).c_str());
}

// The value rawValue holds, read with the width and signedness of the code.
cJSON* ValueItem(const MPInfo& point) {
  const uint64_t bits = RawBits(point);
  char text[32];
  if (point.dataId == 1000) return cJSON_CreateString(cloud::ToUtf8(FixedText(point.strValue)).c_str());
  if (point.dataId == 206) {
    float f;
    const auto low = static_cast<uint32_t>(bits);
    std::memcpy(&f, &low, 4);
    std::snprintf(text, sizeof text, "%.9g", static_cast<double>(f));
  } else if (point.dataId == 406) {
    double d;
    std::memcpy(&d, &bits, 8);
    std::snprintf(text, sizeof text, "%.17g", d);
  } else {
    // Other codes split into width by their hundreds and signedness by a last digit of 4: 104 is a
    // signed 16-bit, 200 an unsigned 32-bit, 404 a signed 64-bit; hundreds other than 1, 2 or 4
    // give JSON null.
    const int family = point.dataId / 100;
    const bool isSigned = point.dataId % 100 == 4;
    if (family == 1) {
      isSigned ? std::snprintf(text, sizeof text, "%d", static_cast<int16_t>(bits))
               : std::snprintf(text, sizeof text, "%u", static_cast<uint16_t>(bits));
    } else if (family == 2) {
      isSigned ? std::snprintf(text, sizeof text, "%d", static_cast<int32_t>(bits))
               : std::snprintf(text, sizeof text, "%u", static_cast<uint32_t>(bits));
    } else if (family == 4) {
      isSigned ? std::snprintf(text, sizeof text, "%" PRId64, static_cast<int64_t>(bits))
               : std::snprintf(text, sizeof text, "%" PRIu64, bits);
    } else {
      return cJSON_CreateNull();
    }
  }
  // inf and nan are no JSON numbers.
  if (std::strpbrk(text, "in") != nullptr) return cJSON_CreateString(text);
  // Raw text is written out verbatim, so a 64-bit integer such as 18446744073709551615 keeps every
  // digit instead of passing through cJSON's double numbers.
  return cJSON_CreateRaw(text);
}

cJSON* PointItem(const MPInfo& point) {
  cJSON* item = cJSON_CreateObject();
  cJSON_AddNumberToObject(item, "monitorId", point.monitorId);
  AddText(item, "monitorName", FixedText(point.monitorName));
  cJSON_AddNumberToObject(item, "dataId", point.dataId);
  cJSON_AddNumberToObject(item, "addrType", point.addrType);
  cJSON_AddNumberToObject(item, "roleType", point.roleType);
  cJSON_AddNumberToObject(item, "intDigits", point.intDigits);
  cJSON_AddNumberToObject(item, "fracDigits", point.fracDigits);
  cJSON_AddNumberToObject(item, "state", point.state);
  char raw[24];
  // Always 18 characters, 0x and 16 zero-padded hex digits, which with the terminator fit the
  // 24-byte buffer.
  std::snprintf(raw, sizeof raw, "0x%016" PRIx64, RawBits(point));
  cJSON_AddStringToObject(item, "rawValue", raw);
  cJSON_AddItemToObject(item, "value", ValueItem(point));
  AddText(item, "strValue", FixedText(point.strValue));
  return item;
}

}  // namespace

std::string CatalogToJson(const BoxInfoList& catalogue, bool pretty) {
  // JsonPtr owns the root; every item below is attached to it and is freed with it on return.
  cloud::JsonPtr root(cJSON_CreateObject());
  cJSON* boxes = cJSON_AddArrayToObject(root.get(), "boxes");
  for (const BoxInfo& box : catalogue) {
    cJSON* boxItem = cJSON_CreateObject();
    cJSON_AddNumberToObject(boxItem, "boxId", box.boxId);
    AddText(boxItem, "boxName", FixedText(box.boxName));
    cJSON_AddNumberToObject(boxItem, "state", box.state);
    cJSON* groups = cJSON_AddArrayToObject(boxItem, "groups");
    for (const MPGroupInfo& group : box.groups) {
      cJSON* groupItem = cJSON_CreateObject();
      cJSON_AddNumberToObject(groupItem, "groupId", group.groupId);
      AddText(groupItem, "groupName", FixedText(group.groupName));
      cJSON* points = cJSON_AddArrayToObject(groupItem, "points");
      for (const auto& [monitorId, point] : group.points) cJSON_AddItemToArray(points, PointItem(point));
      cJSON_AddItemToArray(groups, groupItem);
    }
    cJSON_AddItemToArray(boxes, boxItem);
  }
  // A failed print returns null, which yields an empty string; the printed buffer is released with
  // cJSON_free once copied.
  char* text = pretty ? cJSON_Print(root.get()) : cJSON_PrintUnformatted(root.get());
  std::string json = text ? text : "";
  cJSON_free(text);
  return json;
}

}  // namespace cloud_fetch
