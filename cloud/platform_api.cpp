#include "cloud/platform_api.h"

#include <cwctype>
#include <functional>
#include <limits>
#include <vector>

#include "cbl/process_log.h"
#include "cloud/http_post.h"
#include "cloud/md5_hex.h"
#include "cloud/signed_request.h"
#include "cloud/text_codec.h"
#include "cloud/value_text.h"

namespace cloud {
namespace {

struct Reply {
  JsonPtr json;
  const cJSON* result = nullptr;  // the "result" member once the envelope is open
};

// Sends one signed request; returns 0 with the parsed reply, or 1 (no reply)
// or 2 (not parsable).
int Exchange(std::wstring_view serverUrl, std::wstring_view path, RequestKind kind, const std::vector<FormParam>& own,
             std::wstring_view sid, Reply& reply) {
  const SignedRequest request = SignRequest(kind, own, sid, CurrentTimestamp());
  std::wstring url(serverUrl);
  url += path;
  std::string bytes;
  const int posted = HttpPostBytes(url, request.body, L"POST", request.headerLines, bytes);
  if (posted != HTTP_POST_OK) {
    cbl::WriteLog(1, "HttpPost %s: %d (%s)", ToUtf8(path).c_str(), posted, HttpPostResultText(posted));
    return CALL_NO_REPLY;
  }
  reply.json = ParseJson(bytes);
  return reply.json ? CALL_OK : CALL_MALFORMED;
}

// The envelope of every call but the login: "code" present and 200, then
// "result" present.
int OpenEnvelope(Reply& reply) {
  const cJSON* code = JsonMember(reply.json.get(), "code");
  if (code == nullptr) return CALL_MALFORMED;
  // Read as a number: a string "200" is not 200.
  if (!cJSON_IsNumber(code) || code->valuedouble != 200) return CALL_CODE_NOT_200;
  reply.result = JsonMember(reply.json.get(), "result");
  return reply.result ? CALL_OK : CALL_MALFORMED;
}

int ExchangeAndOpen(const LoginSession& session, std::wstring_view path, const std::vector<FormParam>& own,
                    Reply& reply) {
  const int sent = Exchange(session.serverUrl, path, RequestKind::kSession, own, session.sid, reply);
  return sent != CALL_OK ? sent : OpenEnvelope(reply);
}

// A list the walk can index: a JSON array. Anything else counts as missing.
const cJSON* ArrayMember(const cJSON* object, const char* key) {
  const cJSON* item = JsonMember(object, key);
  return cJSON_IsArray(item) ? item : nullptr;
}

bool KnownUserType(int32_t utype) {
  return utype == 1 || utype == 2 || utype == 3;
}

std::vector<FormParam> PageParams(int32_t utype, int32_t boxId, int32_t groupId, int pageIndex) {
  std::vector<FormParam> own;
  if (utype != 2) own.push_back({L"boxId", std::to_wstring(boxId)});
  own.push_back({L"groupId", std::to_wstring(groupId)});
  own.push_back({L"pageIndex", std::to_wstring(pageIndex)});
  own.push_back({L"pageSize", std::to_wstring(kPageSize)});
  return own;
}

// Requests pages 1, 2, ... while a page yields exactly kPageSize complete
// entries. `apply` handles one entry and returns false when it lacks a key,
// which ends the walk of that page with 2.
int FetchPages(const LoginSession& session, std::wstring_view path, int32_t boxId, int32_t groupId, const char* listKey,
               const std::function<bool(const cJSON*)>& apply) {
  if (!KnownUserType(session.utype)) return CALL_UNKNOWN_USER_TYPE;
  // The page index cannot run away: every page costs a request and holds a
  // full page of entries, so a platform that never stops is bounded by time.
  for (int pageIndex = 1; pageIndex < std::numeric_limits<int>::max(); ++pageIndex) {
    Reply reply;
    const int opened = ExchangeAndOpen(session, path, PageParams(session.utype, boxId, groupId, pageIndex), reply);
    if (opened != CALL_OK) return opened;
    const cJSON* list = ArrayMember(reply.result, listKey);
    if (list == nullptr) return CALL_MALFORMED;

    int status = CALL_OK;
    int counted = 0;
    for (const cJSON* entry = list->child; entry != nullptr; entry = entry->next) {
      if (!apply(entry)) {
        status = CALL_MALFORMED;
        break;
      }
      ++counted;
    }
    if (counted != kPageSize) return status;
  }
  return CALL_OK;
}

bool HasMembers(const cJSON* object, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    if (JsonMember(object, key) == nullptr) return false;
  }
  return true;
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

const char* CallResultText(int result) {
  switch (result) {
#define CLOUD_X(value, name, text) \
  case value:                      \
    return text;
    CLOUD_CALL_RESULTS(CLOUD_X)
#undef CLOUD_X
  }
  return "unknown result";
}

void ParseDigitCount(std::wstring_view text, int32_t& intDigits, int32_t& fracDigits) {
  size_t pos = 0;
  if (!ScanInt(text, pos, intDigits)) return;
  if (pos >= text.size() || text[pos] != L',') return;
  ++pos;
  ScanInt(text, pos, fracDigits);
}

void ApplyValueText(MPInfo& point, std::wstring_view text) {
  if (text.empty()) text = L"0";
  if (point.dataId == 1000) {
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

int GetServerList(std::wstring_view serverUrl) {
  Reply reply;
  const int sent = Exchange(serverUrl, kServerListPath, RequestKind::kServerList, {}, L"", reply);
  if (sent != CALL_OK) return sent;
  const int opened = OpenEnvelope(reply);
  if (opened != CALL_OK) return opened;
  const cJSON* list = ArrayMember(reply.result, "list");
  if (list == nullptr) return CALL_MALFORMED;
  for (const cJSON* element = list->child; element != nullptr; element = element->next) {
    const cJSON* boxList = ArrayMember(element, "boxList");
    if (boxList == nullptr) return CALL_MALFORMED;
    for (const cJSON* box = boxList->child; box != nullptr; box = box->next) {
      if (!HasMembers(box, {"boxId", "boxName"})) return CALL_MALFORMED;
    }
  }
  return CALL_OK;
}

int UserLogin(LoginSession& session, std::wstring_view alias, std::wstring_view password, bool isremeber) {
  const std::wstring domain = session.serverUrl.size() > 7 ? session.serverUrl.substr(7) : std::wstring();
  const std::vector<FormParam> own = {
      {L"alias", std::wstring(alias)},
      {L"password", Md5Hex(password)},
      {L"isremeber", isremeber ? L"1" : L"0"},
      {L"domain", domain},
  };
  Reply reply;
  const int sent = Exchange(session.serverUrl, kLoginPath, RequestKind::kLogin, own, L"", reply);
  if (sent != CALL_OK) return sent;
  // Every key is looked up before "code" is compared: an error reply without
  // a "result" is malformed, not a refusal.
  const cJSON* code = JsonMember(reply.json.get(), "code");
  const cJSON* result = JsonMember(reply.json.get(), "result");
  const cJSON* sid = JsonMember(result, "sid");
  const cJSON* utype = JsonMember(result, "utype");
  if (code == nullptr || result == nullptr || sid == nullptr || utype == nullptr) return CALL_MALFORMED;
  if (!cJSON_IsNumber(code) || code->valuedouble != 200) return CALL_CODE_NOT_200;
  session.sid = JsonText(sid);
  session.utype = JsonInt(utype);
  return CALL_OK;
}

int GetAllBoxForUser(const LoginSession& session, BoxInfoList& catalogue) {
  Reply reply;
  const int opened = ExchangeAndOpen(session, kBoxesPath, {}, reply);
  if (opened != CALL_OK) return opened;
  const cJSON* list = ArrayMember(reply.result, "list");
  if (list == nullptr) return CALL_MALFORMED;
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

int GetAllMPGroupForBox(const LoginSession& session, BoxInfo& box) {
  if (!KnownUserType(session.utype)) return CALL_UNKNOWN_USER_TYPE;
  std::vector<FormParam> own;
  if (session.utype != 2) own.push_back({L"boxId", std::to_wstring(box.boxId)});
  Reply reply;
  const int opened = ExchangeAndOpen(session, kGroupsPath, own, reply);
  if (opened != CALL_OK) return opened;
  const cJSON* list = ArrayMember(reply.result, "list");
  if (list == nullptr) return CALL_MALFORMED;
  for (const cJSON* entry = list->child; entry != nullptr; entry = entry->next) {
    if (!HasMembers(entry, {"groupId", "groupName"})) return CALL_MALFORMED;
    MPGroupInfo& group = box.groups.emplace_back();
    group.groupId = JsonInt(JsonMember(entry, "groupId"));
    SetFixedText(group.groupName, JsonText(JsonMember(entry, "groupName")));
  }
  return CALL_OK;
}

int GetAllMPCfgForGroup(const LoginSession& session, int32_t boxId, MPGroupInfo& group) {
  return FetchPages(session, kConfigsPath, boxId, group.groupId, "cfgList", [&group](const cJSON* entry) {
    MPInfo point{};
    if (!ReadPointConfig(entry, point)) return false;
    group.points.try_emplace(point.monitorId, point);
    return true;
  });
}

int GetAllMPDataForGroup(const LoginSession& session, int32_t boxId, MPGroupInfo& group) {
  return FetchPages(session, kValuesPath, boxId, group.groupId, "list", [&group](const cJSON* entry) {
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
