/*
 * Turns the platform's reply bytes into catalogue records. List replies pass through
 * OpenResultList, which parses with a ReplyJson, requires a numeric code of 200 and finds an array
 * inside "result"; each parser then checks every entry for its keys. Paged config and value
 * replies use CataloguePage in two steps: read() gathers the members of each complete entry into a
 * flat buffer, and apply() writes them into the group afterwards, while the page's own ReplyJson
 * keeps those elements valid.
 */
#include "cloud/reply_parsers.h"

#include <array>
#include <cwctype>
#include <limits>

#include "cloud/call_result.h"
#include "cloud/text_codec.h"
#include "cloud/value_text.h"
#include "shared/data_types.h"

namespace cloud {
namespace {

// The positions here are the indices applyConfig and applyValue read: members[0] is monitorId in
// both, and a value entry holds value at 1 and state at 2.
constexpr std::array<std::string_view, 6> kConfigKeys = {"monitorId",  "monitorName", "dataId",
                                                         "digitCount", "addrType",    "roleType"};
constexpr std::array<std::string_view, 3> kValueKeys = {"monitorId", "value", "state"};

// A list the walk can index: a JSON array. Anything else counts as missing.
bool FindArray(JsonElement object, std::string_view key, simdjson::dom::array& list) {
  JsonElement item;
  return FindMember(object, key, item) && item.get_array().get(list) == simdjson::SUCCESS;
}

// Parses the reply, checks its envelope and finds the list `listKey` inside
// "result"; on 0 `list` points into `json`.
int OpenResultList(ReplyJson& json, std::string_view bytes, std::string_view listKey, simdjson::dom::array& list) {
  if (!json.parse(bytes)) return CALL_MALFORMED;
  JsonElement code;
  // A missing code is malformed, but a code that is present and not 200 is reported separately,
  // and then "result" is never looked at.
  if (!FindMember(json.root(), "code", code)) return CALL_MALFORMED;
  // Read as a number: a string "200" is not 200.
  if (!IsCode200(code)) return CALL_CODE_NOT_200;
  JsonElement result;
  if (!FindMember(json.root(), "result", result)) return CALL_MALFORMED;
  return FindArray(result, listKey, list) ? CALL_OK : CALL_MALFORMED;
}

bool HasMembers(JsonElement object, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    JsonElement ignored;
    if (!FindMember(object, key, ignored)) return false;
  }
  return true;
}

// Reads "%d": leading blanks, optional sign, at least one digit, the value
// clamped to the 32-bit range. Advances `pos` past what was read; false
// (value untouched) when no digit follows.
bool ScanInt(std::wstring_view text, size_t& pos, int32_t& value) {
  size_t i = pos;
  while (i < text.size() && std::iswspace(static_cast<wint_t>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == L'+' || text[i] == L'-')) negative = text[i++] == L'-';
  const size_t digitsAt = i;
  constexpr int64_t kLimit = int64_t{std::numeric_limits<int32_t>::max()} + 1;
  int64_t magnitude = 0;
  for (; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i) {
    magnitude = magnitude * 10 + (text[i] - L'0');
    if (magnitude > kLimit) magnitude = kLimit;
  }
  if (i == digitsAt) return false;
  const int64_t signedValue = negative ? -magnitude : magnitude;
  value = signedValue > std::numeric_limits<int32_t>::max() ? std::numeric_limits<int32_t>::max()
                                                            : static_cast<int32_t>(signedValue);
  pos = i;
  return true;
}

}  // namespace

// Reads "int,frac". For "5,2", intDigits becomes 5 and fracDigits 2. For "5" or "5;2", only
// intDigits is set. For a text with no leading number, neither is touched, so both keep what the
// point held.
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

int CataloguePage::read(std::string_view bytes) {
  // The buffer is cleared first. A failed read then holds only the entries completed before the
  // failure, and apply() still writes those into the group.
  m_members.clear();
  const bool configs = m_kind == PageKind::kConfigs;
  simdjson::dom::array list;
  const int opened = OpenResultList(m_json, bytes, configs ? "cfgList" : "list", list);
  if (opened != CALL_OK) return opened;
  for (JsonElement entry : list) {
    const size_t at = m_members.size();
    // Room for one entry is reserved in place so FindMembers writes straight into the buffer. An
    // incomplete entry is cut off again and ends the page with CALL_MALFORMED; later entries are
    // not read.
    m_members.resize(at + MembersPerEntry());
    const bool complete = configs ? FindMembers(entry, kConfigKeys.data(), &m_members[at], kConfigKeys.size())
                                  : FindMembers(entry, kValueKeys.data(), &m_members[at], kValueKeys.size());
    if (!complete) {
      m_members.resize(at);
      return CALL_MALFORMED;
    }
  }
  return CALL_OK;
}

void CataloguePage::apply(MPGroupInfo& group) {
  const size_t stride = MembersPerEntry();
  for (size_t at = 0; at < m_members.size(); at += stride) {
    if (m_kind == PageKind::kConfigs) {
      applyConfig(&m_members[at], group);
    } else {
      applyValue(&m_members[at], group);
    }
  }
}

void CataloguePage::applyConfig(const JsonElement* members, MPGroupInfo& group) {
  // Built in place in the map: a repeated id keeps its first record.
  const int32_t monitorId = ReplyInt(members[0]);
  const auto [found, inserted] = group.points.try_emplace(monitorId);
  if (!inserted) return;
  MPInfo& point = found->second;
  point.monitorId = monitorId;
  SetFixedTextFromUtf8(point.monitorName, ReplyString(members[1]));
  point.dataId = ReplyInt(members[2]);
  // m_text is a scratch wide buffer shared by every entry of the page and reused for value texts.
  // When digitCount has no leading number, the new point keeps the digit counts it was constructed
  // with.
  FromUtf8Into(ReplyString(members[3]), m_text);
  ParseDigitCount(m_text, point.intDigits, point.fracDigits);
  point.addrType = ReplyInt(members[4]);
  point.roleType = ReplyInt(members[5]);
}

void CataloguePage::applyValue(const JsonElement* members, MPGroupInfo& group) {
  const auto found = group.points.find(ReplyInt(members[0]));
  if (found == group.points.end()) return;  // unknown point: skipped, still counted
  MPInfo& point = found->second;
  // The value text is converted with the dataId and digit counts that applyConfig stored for this
  // point.
  point.state = ReplyInt(members[2]);
  FromUtf8Into(ReplyString(members[1]), m_text);
  ApplyValueText(point, m_text);
}

int ParseServerListReply(std::string_view bytes) {
  ReplyJson json;
  simdjson::dom::array list;
  const int opened = OpenResultList(json, bytes, "list", list);
  if (opened != CALL_OK) return opened;
  for (JsonElement element : list) {
    simdjson::dom::array boxList;
    // Each server element must hold a boxList array, and each box both keys. Their values are
    // never read, and an empty list passes.
    if (!FindArray(element, "boxList", boxList)) return CALL_MALFORMED;
    for (JsonElement box : boxList) {
      if (!HasMembers(box, {"boxId", "boxName"})) return CALL_MALFORMED;
    }
  }
  return CALL_OK;
}

int ParseLoginReply(std::string_view bytes, std::wstring& sid, int32_t& utype) {
  ReplyJson json;
  if (!json.parse(bytes)) return CALL_MALFORMED;
  JsonElement code;
  JsonElement result;
  JsonElement sidItem;
  JsonElement utypeItem;
  // Unlike OpenResultList, every member is looked up before the code is checked. A reply lacking
  // sid or utype is therefore malformed even when its code is not 200.
  if (!FindMember(json.root(), "code", code) || !FindMember(json.root(), "result", result) ||
      !FindMember(result, "sid", sidItem) || !FindMember(result, "utype", utypeItem)) {
    return CALL_MALFORMED;
  }
  if (!IsCode200(code)) return CALL_CODE_NOT_200;
  std::wstring text = FromUtf8(ReplyString(sidItem));
  // An overlong sid rejects the whole reply. Because sid and utype are assigned only after this
  // point, the session keeps its previous values on every failure.
  if (text.size() > kMaxSidChars) return CALL_MALFORMED;
  sid = std::move(text);
  utype = ReplyInt(utypeItem);
  return CALL_OK;
}

int ParseBoxesReply(std::string_view bytes, BoxInfoList& catalogue) {
  ReplyJson json;
  simdjson::dom::array list;
  const int opened = OpenResultList(json, bytes, "list", list);
  if (opened != CALL_OK) return opened;
  static constexpr std::array<std::string_view, 3> kKeys = {"boxId", "state", "boxName"};
  int status = CALL_OK;
  for (JsonElement element : list) {
    simdjson::dom::array boxList;
    if (!FindArray(element, "boxList", boxList)) return CALL_MALFORMED;
    for (JsonElement entry : boxList) {
      // An incomplete box ends this boxList only; the next element is walked.
      std::array<JsonElement, 3> members;
      if (!FindMembers(entry, kKeys, members)) {
        status = CALL_MALFORMED;
        break;
      }
      // Boxes are appended as they are read. Boxes before an incomplete one, or before an element
      // without boxList, stay in the catalogue even though the call reports CALL_MALFORMED.
      BoxInfo& box = catalogue.emplace_back();
      box.boxId = ReplyInt(members[0]);
      box.state = ReplyInt(members[1]);
      SetFixedTextFromUtf8(box.boxName, ReplyString(members[2]));
    }
  }
  return status;
}

int ParseGroupsReply(std::string_view bytes, BoxInfo& box) {
  ReplyJson json;
  simdjson::dom::array list;
  const int opened = OpenResultList(json, bytes, "list", list);
  if (opened != CALL_OK) return opened;
  static constexpr std::array<std::string_view, 2> kKeys = {"groupId", "groupName"};
  for (JsonElement entry : list) {
    std::array<JsonElement, 2> members;
    if (!FindMembers(entry, kKeys, members)) return CALL_MALFORMED;
    MPGroupInfo& group = box.groups.emplace_back();
    group.groupId = ReplyInt(members[0]);
    SetFixedTextFromUtf8(group.groupName, ReplyString(members[1]));
  }
  return CALL_OK;
}

namespace {

int ParsePage(PageKind kind, std::string_view bytes, MPGroupInfo& group, int& counted) {
  CataloguePage page(kind);
  const int status = page.read(bytes);
  // apply() runs even when read() failed, so the complete entries read before the failure still
  // reach the group, and counted is reported in either case.
  page.apply(group);
  counted = page.counted();
  return status;
}

}  // namespace

int ParseConfigPage(std::string_view bytes, MPGroupInfo& group, int& counted) {
  return ParsePage(PageKind::kConfigs, bytes, group, counted);
}

int ParseValuePage(std::string_view bytes, MPGroupInfo& group, int& counted) {
  return ParsePage(PageKind::kValues, bytes, group, counted);
}

}  // namespace cloud
