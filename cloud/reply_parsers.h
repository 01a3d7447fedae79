// The platform's replies, read from their bytes: the envelope every reply
// shares ("code" a number equal to 200, then "result") and what each call
// takes from "result". Kept apart from the HTTP exchange so that each reader
// can be tested and fuzzed on its own.
//
// Each returns a CallResult: 0, 2 (unparsable or a required key missing) or
// 3 ("code" not 200). Keys are looked up case-insensitively. What was stored
// before a missing key stays. Thread-safe; the containers are the caller's.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "cloud/json_fields.h"
#include "shared/catalog.h"

namespace cloud {

// serdata: walks "list", each "boxList", each box's "boxId" and "boxName".
int ParseServerListReply(const std::string& bytes);

// Longest session id accepted from a login reply; it is sent back in every
// request's header and in the push channels' addresses.
inline constexpr size_t kMaxSidChars = 1024;

// login: every key ("code", "result", its "sid" and "utype") is looked up
// before "code" is compared, so an error reply without "result" gives 2.
// A session id longer than kMaxSidChars gives 2. Sets sid and utype only on 0.
int ParseLoginReply(const std::string& bytes, std::wstring& sid, int32_t& utype);

// boxs: appends one BoxInfo per complete box. An incomplete box ends its own
// "boxList" with 2 and the walk goes on with the next "list" element.
int ParseBoxesReply(const std::string& bytes, BoxInfoList& catalogue);

// realgroups: appends one MPGroupInfo per element until one is incomplete.
int ParseGroupsReply(const std::string& bytes, BoxInfo& box);

// One page of realcfgs / realdata. `counted` is the number of complete
// entries walked, which decides whether the next page is asked for.
int ParseConfigPage(const std::string& bytes, MPGroupInfo& group, int& counted);
int ParseValuePage(const std::string& bytes, MPGroupInfo& group, int& counted);

// Fills `point` from one configuration entry. False when a required key is
// missing (the point is then incomplete).
bool ReadPointConfig(const cJSON* entry, MPInfo& point);

// Stores a value text into the point: an empty text counts as "0"; code 1000
// keeps the text (cut to 259 characters) in strValue, every other code goes
// through ConvertValueText into rawValue.
void ApplyValueText(MPInfo& point, std::wstring_view text);

// "a,b" read like "%d,%d"; numbers that cannot be read stay 0.
void ParseDigitCount(std::wstring_view text, int32_t& intDigits, int32_t& fracDigits);

}  // namespace cloud
