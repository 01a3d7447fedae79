/*
 * Rebuilds the box, group and point catalogue through the platform calls with cJSON, so tests can
 * hold another fetch's output against it. ReferenceFetch picks the box list by session.utype, then
 * asks Groups for each box, then runs Pages twice for each group. The first run, on the configs
 * path, creates points keyed by monitorId. The second, on the values path, fills only points that
 * already exist. Every call goes through Exchange and OpenResultList, which turn transport,
 * envelope and shape failures into CALL_ codes. CatalogueDifference walks two catalogues in step,
 * and Compare records only the first mismatch.
 */
#include "tests/cloud/reference_fetch.h"

#include <cstring>
#include <initializer_list>
#include <sstream>
#include <vector>

#include "cloud/call_result.h"
#include "cloud/http_post.h"
#include "cloud/json_fields.h"
#include "cloud/platform_api.h"
#include "cloud/reply_parsers.h"
#include "cloud/signed_request.h"
#include "cloud/text_codec.h"

namespace cloud_test {
namespace {

using namespace cloud;

// Only a failed POST gives CALL_NO_REPLY. Bytes that do not parse still return CALL_OK with json
// left empty, which OpenResultList then reports as CALL_MALFORMED. Each call signs the request
// anew with the current timestamp.
int Exchange(const LoginSession& session, std::wstring_view path, const std::vector<FormParam>& own, JsonPtr& json) {
  const SignedRequest request = SignRequest(RequestKind::kSession, own, session.sid, CurrentTimestamp());
  std::string bytes;
  if (HttpPostBytes(session.serverUrl + std::wstring(path), request.body, L"POST", request.headerLines, bytes) !=
      HTTP_POST_OK) {
    return CALL_NO_REPLY;
  }
  json = ParseJson(bytes);
  return CALL_OK;
}

// Returns null both when the key is absent and when it holds something other than an array, so
// callers need only one check.
const cJSON* ArrayMember(const cJSON* object, const char* key) {
  const cJSON* item = JsonMember(object, key);
  return cJSON_IsArray(item) ? item : nullptr;
}

// The order of checks decides the code: no parsed reply or no "code" member gives CALL_MALFORMED,
// and a code that is not the number 200 gives CALL_CODE_NOT_200. Only after that must
// result.<listKey> be an array. `list` is written only on that last step.
int OpenResultList(const JsonPtr& json, const char* listKey, const cJSON*& list) {
  if (!json) return CALL_MALFORMED;
  const cJSON* code = JsonMember(json.get(), "code");
  if (code == nullptr) return CALL_MALFORMED;
  if (!cJSON_IsNumber(code) || code->valuedouble != 200) return CALL_CODE_NOT_200;
  list = ArrayMember(JsonMember(json.get(), "result"), listKey);
  return list ? CALL_OK : CALL_MALFORMED;
}

// Returns true for an empty key list. It checks presence only, not the members' types.
bool HasMembers(const cJSON* object, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    if (JsonMember(object, key) == nullptr) return false;
  }
  return true;
}

// An entry missing a key stops reading that boxList, but the outer loop goes on with the next
// element. Boxes appended before and after it stay in catalogue, and the result is still
// CALL_MALFORMED. An element without a boxList array ends the call at once.
int Boxes(const LoginSession& session, BoxInfoList& catalogue) {
  JsonPtr json;
  const cJSON* list = nullptr;
  int status = Exchange(session, kBoxesPath, {}, json);
  if (status == CALL_OK) status = OpenResultList(json, "list", list);
  if (status != CALL_OK) return status;
  for (const cJSON* element = list->child; element != nullptr; element = element->next) {
    const cJSON* boxList = ArrayMember(element, "boxList");
    if (boxList == nullptr) return CALL_MALFORMED;
    for (const cJSON* entry = boxList->child; entry != nullptr; entry = entry->next) {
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

// Users of type 2 send no boxId, which matches the single placeholder box with id -1 that
// ReferenceFetch makes for them. Groups read before a bad entry stay in box.groups when
// CALL_MALFORMED is returned.
int Groups(const LoginSession& session, BoxInfo& box) {
  std::vector<FormParam> own;
  if (session.utype != 2) own.push_back({L"boxId", std::to_wstring(box.boxId)});
  JsonPtr json;
  const cJSON* list = nullptr;
  int status = Exchange(session, kGroupsPath, own, json);
  if (status == CALL_OK) status = OpenResultList(json, "list", list);
  if (status != CALL_OK) return status;
  for (const cJSON* entry = list->child; entry != nullptr; entry = entry->next) {
    if (!HasMembers(entry, {"groupId", "groupName"})) return CALL_MALFORMED;
    MPGroupInfo& group = box.groups.emplace_back();
    group.groupId = JsonInt(JsonMember(entry, "groupId"));
    SetFixedText(group.groupName, JsonText(JsonMember(entry, "groupName")));
  }
  return CALL_OK;
}

// try_emplace keeps the first record for a repeated monitorId, so a later entry with the same id
// is dropped but still counts as accepted.
bool ApplyConfig(const cJSON* entry, MPGroupInfo& group) {
  if (!HasMembers(entry, {"monitorId", "monitorName", "dataId", "digitCount", "addrType", "roleType"})) return false;
  MPInfo point{};
  point.monitorId = JsonInt(JsonMember(entry, "monitorId"));
  SetFixedText(point.monitorName, JsonText(JsonMember(entry, "monitorName")));
  point.dataId = JsonInt(JsonMember(entry, "dataId"));
  ParseDigitCount(JsonText(JsonMember(entry, "digitCount")), point.intDigits, point.fracDigits);
  point.addrType = JsonInt(JsonMember(entry, "addrType"));
  point.roleType = JsonInt(JsonMember(entry, "roleType"));
  group.points.try_emplace(point.monitorId, point);
  return true;
}

// A value for a monitorId that no config created is skipped, yet the function returns true. It
// therefore counts toward the page size in Pages and does not fail the page.
bool ApplyValue(const cJSON* entry, MPGroupInfo& group) {
  if (!HasMembers(entry, {"monitorId", "value", "state"})) return false;
  const auto found = group.points.find(JsonInt(JsonMember(entry, "monitorId")));
  if (found == group.points.end()) return true;
  found->second.state = JsonInt(JsonMember(entry, "state"));
  ApplyValueText(found->second, JsonText(JsonMember(entry, "value")));
  return true;
}

// Paging continues only while each page comes back exactly full. Example: a group with exactly
// kPageSize points fills page 1, page 2 returns an empty list, counted is 0, and the call ends
// with CALL_OK. If every page up to kDefaultMaxPages is full, the result is CALL_MALFORMED even
// though those points were applied.
int Pages(const LoginSession& session, std::wstring_view path, int32_t boxId, MPGroupInfo& group) {
  const bool configs = path == kConfigsPath;
  for (int pageIndex = 1; pageIndex <= kDefaultMaxPages; ++pageIndex) {
    std::vector<FormParam> own;
    if (session.utype != 2) own.push_back({L"boxId", std::to_wstring(boxId)});
    own.push_back({L"groupId", std::to_wstring(group.groupId)});
    own.push_back({L"pageIndex", std::to_wstring(pageIndex)});
    own.push_back({L"pageSize", std::to_wstring(kPageSize)});
    JsonPtr json;
    const cJSON* list = nullptr;
    int status = Exchange(session, path, own, json);
    // Config pages list their entries under "cfgList", value pages under "list".
    if (status == CALL_OK) status = OpenResultList(json, configs ? "cfgList" : "list", list);
    if (status != CALL_OK) return status;
    int counted = 0;
    for (const cJSON* entry = list->child; entry != nullptr; entry = entry->next, ++counted) {
      if (!(configs ? ApplyConfig(entry, group) : ApplyValue(entry, group))) return CALL_MALFORMED;
    }
    if (counted != kPageSize) return CALL_OK;
  }
  return CALL_MALFORMED;
}

// Appends "name: expected vs actual" when the two differ.
template <typename T>
void Compare(std::ostringstream& out, const std::string& where, const char* name, const T& expected, const T& actual) {
  // Once anything is written, every later Compare does nothing, so the stream holds only the first
  // difference found.
  if (out.tellp() == 0 && !(expected == actual)) out << where << name << " differs";
}

}  // namespace

// Returns 1 only when the box list fails and -1 for an unknown utype. Failures in Groups or Pages
// are absorbed, so a 0 result can come with boxes lacking groups or groups lacking points or
// values.
int ReferenceFetch(const LoginSession& session, BoxInfoList& catalogue) {
  if (session.utype == 1 || session.utype == 3) {
    if (Boxes(session, catalogue) != CALL_OK) return 1;
  } else if (session.utype == 2) {
    BoxInfo& box = catalogue.emplace_back();
    box.boxId = -1;
    SetFixedText(box.boxName, L"Default");
  } else {
    return -1;
  }
  for (BoxInfo& box : catalogue) {
    if (Groups(session, box) != CALL_OK) continue;
    for (MPGroupInfo& group : box.groups) {
      // Values are read only after the configs call succeeds, because ApplyValue can update only
      // points that configs created.
      if (Pages(session, kConfigsPath, box.boxId, group) == CALL_OK) Pages(session, kValuesPath, box.boxId, group);
    }
  }
  return 0;
}

std::string CatalogueDifference(const BoxInfoList& expected, const BoxInfoList& actual) {
  std::ostringstream out;
  // Counts are checked at every level before descending, so the parallel iterators into `actual`
  // never pass its end.
  if (expected.size() != actual.size()) return "box counts differ";
  auto box = actual.begin();
  for (const BoxInfo& want : expected) {
    const std::string at = "box " + std::to_string(want.boxId) + ": ";
    Compare(out, at, "boxId", want.boxId, box->boxId);
    Compare(out, at, "boxName", FixedText(want.boxName), FixedText(box->boxName));
    Compare(out, at, "state", want.state, box->state);
    Compare(out, at, "group count", want.groups.size(), box->groups.size());
    // Returns before the group loop when a count differed, for the same reason.
    if (out.tellp() != 0) return out.str();
    auto group = box->groups.begin();
    for (const MPGroupInfo& wantGroup : want.groups) {
      const std::string inGroup = at + "group " + std::to_string(wantGroup.groupId) + ": ";
      Compare(out, inGroup, "groupId", wantGroup.groupId, group->groupId);
      Compare(out, inGroup, "groupName", FixedText(wantGroup.groupName), FixedText(group->groupName));
      Compare(out, inGroup, "point count", wantGroup.points.size(), group->points.size());
      if (out.tellp() != 0) return out.str();
      auto point = group->points.begin();
      for (const auto& [id, p] : wantGroup.points) {
        const MPInfo& q = point->second;
        const std::string inPoint = inGroup + "point " + std::to_string(id) + ": ";
        Compare(out, inPoint, "map key", id, point->first);
        Compare(out, inPoint, "groupId", p.groupId, q.groupId);
        Compare(out, inPoint, "groupName", FixedText(p.groupName), FixedText(q.groupName));
        Compare(out, inPoint, "boxId", p.boxId, q.boxId);
        Compare(out, inPoint, "monitorId", p.monitorId, q.monitorId);
        Compare(out, inPoint, "monitorName", FixedText(p.monitorName), FixedText(q.monitorName));
        Compare(out, inPoint, "dataId", p.dataId, q.dataId);
        Compare(out, inPoint, "addrType", p.addrType, q.addrType);
        Compare(out, inPoint, "roleType", p.roleType, q.roleType);
        Compare(out, inPoint, "reserved", p.reserved, q.reserved);
        Compare(out, inPoint, "intDigits", p.intDigits, q.intDigits);
        Compare(out, inPoint, "fracDigits", p.fracDigits, q.fracDigits);
        Compare(out, inPoint, "state", p.state, q.state);
        // memcmp covers the whole raw buffer and is compared against 0, so any byte difference
        // counts, even where the text comparisons agree.
        Compare(out, inPoint, "rawValue", std::memcmp(p.rawValue, q.rawValue, sizeof p.rawValue), 0);
        Compare(out, inPoint, "strValue", FixedText(p.strValue), FixedText(q.strValue));
        // Whatever lies beyond the texts' terminators counts too: the
        // library copies records byte for byte.
        Compare(out, inPoint, "record bytes", std::memcmp(&p, &q, sizeof p), 0);
        if (out.tellp() != 0) return out.str();
        ++point;
      }
      ++group;
    }
    ++box;
  }
  return {};
}

}  // namespace cloud_test
