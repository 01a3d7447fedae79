// The platform's replies, read from their bytes: the envelope every reply
// shares ("code" a number equal to 200, then "result") and what each call
// takes from "result". Kept apart from the HTTP exchange so that each reader
// can be tested and fuzzed on its own. The replies are read with simdjson
// (reply_json.h).
//
// Each returns a CallResult: 0, 2 (unparsable or a required key missing) or
// 3 ("code" not 200). Keys are looked up case-insensitively. What was stored
// before a missing key stays. Thread-safe; the containers are the caller's.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/reply_json.h"
#include "shared/catalog.h"

namespace cloud {

// serdata: walks "list", each "boxList", each box's "boxId" and "boxName".
int ParseServerListReply(std::string_view bytes);

// Longest session id accepted from a login reply; it is sent back in every
// request's header and in the push channels' addresses.
inline constexpr size_t kMaxSidChars = 1024;

// login: every key ("code", "result", its "sid" and "utype") is looked up
// before "code" is compared, so an error reply without "result" gives 2.
// A session id longer than kMaxSidChars gives 2. Sets sid and utype only on 0.
int ParseLoginReply(std::string_view bytes, std::wstring& sid, int32_t& utype);

// boxs: appends one BoxInfo per complete box. An incomplete box ends its own
// "boxList" with 2 and the walk goes on with the next "list" element.
int ParseBoxesReply(std::string_view bytes, BoxInfoList& catalogue);

// realgroups: appends one MPGroupInfo per element until one is incomplete.
int ParseGroupsReply(std::string_view bytes, BoxInfo& box);

// Which paged call a page belongs to.
enum class PageKind {
  kConfigs,  // realcfgs: "cfgList" entries become points of the group
  kValues,   // realdata: "list" entries update points already in the group
};

// One page of realcfgs or realdata, taken in two steps so that the next
// page's request can go out between them: read() parses the page and checks
// every entry's keys, which settles the page's result and count; apply()
// then stores the complete entries into the group. A configuration whose
// monitorId is already present keeps its first record; a value for an
// unknown point is skipped but counted. Buffers are reused from page to
// page. Not thread-safe.
class CataloguePage {
 public:
  explicit CataloguePage(PageKind kind) : m_kind(kind) {}

  // 0, 2 (unparsable, list missing, or an entry lacking a key: the walk
  // ends there) or 3. The entries stay readable until the next read().
  int read(std::string_view bytes);
  // Complete entries walked by the last read(); exactly kPageSize of them
  // ask for the next page.
  int counted() const { return static_cast<int>(m_members.size() / MembersPerEntry()); }
  void apply(MPGroupInfo& group);

 private:
  size_t MembersPerEntry() const { return m_kind == PageKind::kConfigs ? 6 : 3; }
  void applyConfig(const JsonElement* members, MPGroupInfo& group);
  void applyValue(const JsonElement* members, MPGroupInfo& group);

  PageKind m_kind;
  ReplyJson m_json;
  std::vector<JsonElement> m_members;  // MembersPerEntry() per complete entry
  std::wstring m_text;                 // decoding room for digit counts and values
};

// One page of realcfgs / realdata in one step. `counted` is the number of
// complete entries walked, which decides whether the next page is asked for.
int ParseConfigPage(std::string_view bytes, MPGroupInfo& group, int& counted);
int ParseValuePage(std::string_view bytes, MPGroupInfo& group, int& counted);

// Stores a value text into the point: an empty text counts as "0"; code 1000
// keeps the text (cut to 259 characters) in strValue, every other code goes
// through ConvertValueText into rawValue.
void ApplyValueText(MPInfo& point, std::wstring_view text);

// "a,b" read like "%d,%d"; numbers that cannot be read stay 0.
void ParseDigitCount(std::wstring_view text, int32_t& intDigits, int32_t& fracDigits);

}  // namespace cloud
