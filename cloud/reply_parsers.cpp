#include "cloud/reply_parsers.h"

#include <cwctype>
#include <initializer_list>

#include "cloud/call_result.h"
#include "cloud/text_codec.h"
#include "cloud/value_text.h"
#include "shared/data_types.h"

namespace cloud {
namespace {

// A list the walk can index: a JSON array. Anything else counts as missing.
const cJSON* ArrayMember(const cJSON* object, const char* key) {
  const cJSON* item = JsonMember(object, key);
  return cJSON_IsArray(item) ? item : nullptr;
}

// Parses the reply, checks its envelope and finds the list `listKey` inside
// "result"; on 0 `list` points into `json`.
int OpenResultList(const std::string& bytes, const char* listKey, JsonPtr& json, const cJSON*& list) {
  json = ParseJson(bytes);
  if (!json) return CALL_MALFORMED;
  const cJSON* code = JsonMember(json.get(), "code");
  if (code == nullptr) return CALL_MALFORMED;
  // Read as a number: a string "200" is not 200.
  if (!cJSON_IsNumber(code) || code->valuedouble != 200) return CALL_CODE_NOT_200;
  const cJSON* result = JsonMember(json.get(), "result");
  if (result == nullptr) return CALL_MALFORMED;
  list = ArrayMember(result, listKey);
  return list ? CALL_OK : CALL_MALFORMED;
}

bool HasMembers(const cJSON* object, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    if (JsonMember(object, key) == nullptr) return false;
  }
  return true;
}

// Walks the entries of one page's list; `apply` returns false for an
// incomplete entry, which ends the walk with 2.
template <typename Apply>
int WalkPage(const std::string& bytes, const char* listKey, int& counted, Apply apply) {
  counted = 0;
  JsonPtr json;
  const cJSON* list = nullptr;
  const int opened = OpenResultList(bytes, listKey, json, list);
  if (opened != CALL_OK) return opened;
  for (const cJSON* entry = list->child; entry != nullptr; entry = entry->next) {
    if (!apply(entry)) return CALL_MALFORMED;
    ++counted;
  }
  return CALL_OK;
}

// Reads "%d": leading blanks, optional sign, at least one digit. Advances
// `pos` past what was read; false (value untouched) when no digit follows.
bool ScanInt(std::wstring_view text, size_t& pos, int32_t& value) {
  size_t i = pos;
  while (i < text.size() && std::iswspace(static_cast<wint_t>(text[i]))) ++i;
  const size_t signAt = i;
  if (i < text.size() && (text[i] == L'+' || text[i] == L'-')) ++i;
  const size_t digitsAt = i;
  while (i < text.size() && text[i] >= L'0' && text[i] <= L'9') ++i;
  if (i == digitsAt) return false;
  value = AtoiClamped(ToUtf8(text.substr(signAt, i - signAt)));
  pos = i;
  return true;
}

}  // namespace

void ParseDigitCount(std::wstring_view text, int32_t& intDigits, int32_t& fracDigits) {
  size_t pos = 0;
  if (!ScanInt(text, pos, intDigits)) return;
  if (pos >= text.size() || text[pos] != L',') return;
  ++pos;
  ScanInt(text, pos, fracDigits);
}

void ApplyValueText(MPInfo& point, std::wstring_view text) {
  if (text.empty()) text = L"0";
  if (point.dataId == kTextDataId) {
    SetFixedText(point.strValue, text);
  } else {
    ConvertValueText(text, point.intDigits, point.fracDigits, point.dataId, point.rawValue);
  }
}

bool ReadPointConfig(const cJSON* entry, MPInfo& point) {
  if (!HasMembers(entry, {"monitorId", "monitorName", "dataId", "digitCount", "addrType", "roleType"})) return false;
  point.monitorId = JsonInt(JsonMember(entry, "monitorId"));
  SetFixedText(point.monitorName, JsonText(JsonMember(entry, "monitorName")));
  point.dataId = JsonInt(JsonMember(entry, "dataId"));
  ParseDigitCount(JsonText(JsonMember(entry, "digitCount")), point.intDigits, point.fracDigits);
  point.addrType = JsonInt(JsonMember(entry, "addrType"));
  point.roleType = JsonInt(JsonMember(entry, "roleType"));
  return true;
}

int ParseServerListReply(const std::string& bytes) {
  JsonPtr json;
  const cJSON* list = nullptr;
  const int opened = OpenResultList(bytes, "list", json, list);
  if (opened != CALL_OK) return opened;
  for (const cJSON* element = list->child; element != nullptr; element = element->next) {
    const cJSON* boxList = ArrayMember(element, "boxList");
    if (boxList == nullptr) return CALL_MALFORMED;
    for (const cJSON* box = boxList->child; box != nullptr; box = box->next) {
      if (!HasMembers(box, {"boxId", "boxName"})) return CALL_MALFORMED;
    }
  }
  return CALL_OK;
}

int ParseLoginReply(const std::string& bytes, std::wstring& sid, int32_t& utype) {
  const JsonPtr json = ParseJson(bytes);
  if (!json) return CALL_MALFORMED;
  const cJSON* code = JsonMember(json.get(), "code");
  const cJSON* result = JsonMember(json.get(), "result");
  const cJSON* sidItem = JsonMember(result, "sid");
  const cJSON* utypeItem = JsonMember(result, "utype");
  if (code == nullptr || result == nullptr || sidItem == nullptr || utypeItem == nullptr) return CALL_MALFORMED;
  if (!cJSON_IsNumber(code) || code->valuedouble != 200) return CALL_CODE_NOT_200;
  std::wstring text = JsonText(sidItem);
  if (text.size() > kMaxSidChars) return CALL_MALFORMED;
  sid = std::move(text);
  utype = JsonInt(utypeItem);
  return CALL_OK;
}

int ParseBoxesReply(const std::string& bytes, BoxInfoList& catalogue) {
  JsonPtr json;
  const cJSON* list = nullptr;
  const int opened = OpenResultList(bytes, "list", json, list);
  if (opened != CALL_OK) return opened;
  int status = CALL_OK;
  for (const cJSON* element = list->child; element != nullptr; element = element->next) {
    const cJSON* boxList = ArrayMember(element, "boxList");
    if (boxList == nullptr) return CALL_MALFORMED;
    for (const cJSON* entry = boxList->child; entry != nullptr; entry = entry->next) {
      // An incomplete box ends this boxList only; the next element is walked.
      if (!HasMembers(entry, {"boxId", "state", "boxName"})) {
        status = CALL_MALFORMED;
        break;
      }
      BoxInfo& box = catalogue.emplace_back();
      box.boxId = JsonInt(JsonMember(entry, "boxId"));
      box.state = JsonInt(JsonMember(entry, "state"));
      SetFixedText(box.boxName, JsonText(JsonMember(entry, "boxName")));
    }
  }
  return status;
}

int ParseGroupsReply(const std::string& bytes, BoxInfo& box) {
  JsonPtr json;
  const cJSON* list = nullptr;
  const int opened = OpenResultList(bytes, "list", json, list);
  if (opened != CALL_OK) return opened;
  for (const cJSON* entry = list->child; entry != nullptr; entry = entry->next) {
    if (!HasMembers(entry, {"groupId", "groupName"})) return CALL_MALFORMED;
    MPGroupInfo& group = box.groups.emplace_back();
    group.groupId = JsonInt(JsonMember(entry, "groupId"));
    SetFixedText(group.groupName, JsonText(JsonMember(entry, "groupName")));
  }
  return CALL_OK;
}

int ParseConfigPage(const std::string& bytes, MPGroupInfo& group, int& counted) {
  return WalkPage(bytes, "cfgList", counted, [&group](const cJSON* entry) {
    MPInfo point{};
    if (!ReadPointConfig(entry, point)) return false;
    group.points.try_emplace(point.monitorId, point);  // a repeated id keeps its first record
    return true;
  });
}

int ParseValuePage(const std::string& bytes, MPGroupInfo& group, int& counted) {
  return WalkPage(bytes, "list", counted, [&group](const cJSON* entry) {
    if (!HasMembers(entry, {"monitorId", "value", "state"})) return false;
    const auto found = group.points.find(JsonInt(JsonMember(entry, "monitorId")));
    if (found == group.points.end()) return true;  // unknown point: skipped, still counted
    MPInfo& point = found->second;
    point.state = JsonInt(JsonMember(entry, "state"));
    ApplyValueText(point, JsonText(JsonMember(entry, "value")));
    return true;
  });
}

}  // namespace cloud
