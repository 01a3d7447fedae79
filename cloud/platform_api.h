// The platform's HTTP API calls: the server-list probe, the login and the
// four catalogue fetches. Each is one signed POST (more for the paged ones)
// to the session's serverUrl followed by the call's path.
//
// Every call blocks on its HTTP exchanges (see http_post.h for the time
// limits), keeps no state and never retries. What a failing call stored
// before the failure stays where it was stored. Not thread-safe for the
// containers it fills; the containers are the caller's.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "cloud/call_result.h"
#include "session/login_session.h"
#include "shared/catalog.h"

namespace cloud {

inline constexpr std::wstring_view kServerListPath = L"/box-web/api/extraaction/serdata";
inline constexpr std::wstring_view kLoginPath = L"/box-data/api/hv-data/login";
inline constexpr std::wstring_view kBoxesPath = L"/box-data/api/hv-data/boxs";
inline constexpr std::wstring_view kGroupsPath = L"/box-data/api/hv-data/realgroups";
inline constexpr std::wstring_view kConfigsPath = L"/box-data/api/hv-data/realcfgs";
inline constexpr std::wstring_view kValuesPath = L"/box-data/api/hv-data/realdata";
// Entries per page of the paged calls; a page holding fewer ends the paging.
inline constexpr int kPageSize = 200;
// Pages one paged call asks for at the most (a million points per group). A
// platform that answers every page index with a full page would otherwise be
// asked forever; reaching the limit ends the call with CALL_MALFORMED, the
// pages read so far kept.
inline constexpr int kDefaultMaxPages = 5000;

// Sets that limit (at least 1) for every later paged call in the process.
// Thread-safe.
void SetMaxPages(int maxPages);

// Server-list probe (no session, its own signing key): checks that the reply
// walks through "list", "boxList", "boxId" and "boxName"; stores nothing.
int GetServerList(std::wstring_view serverUrl);

// Logs in with the user name as typed and the clear password (only its MD5 is
// sent). On 0 sets session.sid and session.utype; otherwise leaves them.
int UserLogin(LoginSession& session, std::wstring_view alias, std::wstring_view password, bool isremeber);

// Appends one BoxInfo per box the platform lists to `catalogue`.
int GetAllBoxForUser(const LoginSession& session, BoxInfoList& catalogue);

// Appends the box's groups (user types 1 and 3 send the box id, 2 does not).
int GetAllMPGroupForBox(const LoginSession& session, BoxInfo& box);

// Inserts the group's point configurations, page by page; a monitorId
// already present keeps its first record.
int GetAllMPCfgForGroup(const LoginSession& session, int32_t boxId, MPGroupInfo& group);

// Updates state and value of the group's points already present, page by page.
int GetAllMPDataForGroup(const LoginSession& session, int32_t boxId, MPGroupInfo& group);

}  // namespace cloud
