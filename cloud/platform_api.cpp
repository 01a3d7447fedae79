#include "cloud/platform_api.h"

#include <atomic>
#include <vector>

#include "cbl/process_log.h"
#include "cloud/http_post.h"
#include "cloud/md5_hex.h"
#include "cloud/reply_parsers.h"
#include "cloud/signed_request.h"
#include "cloud/text_codec.h"

namespace cloud {
namespace {

std::atomic<int> g_maxPages{kDefaultMaxPages};

// Sends one signed request; 0 with the reply's bytes, or 1 (no reply).
int Exchange(std::wstring_view serverUrl, std::wstring_view path, RequestKind kind, const std::vector<FormParam>& own,
             std::wstring_view sid, std::string& bytes) {
  const SignedRequest request = SignRequest(kind, own, sid, CurrentTimestamp());
  std::wstring url(serverUrl);
  url += path;
  const int posted = HttpPostBytes(url, request.body, L"POST", request.headerLines, bytes);
  if (posted != HTTP_POST_OK) {
    cbl::WriteLog(1, "HttpPost %s: %d (%s)", ToUtf8(path).c_str(), posted, HttpPostResultText(posted));
    return CALL_NO_REPLY;
  }
  return CALL_OK;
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

using PageParser = int (*)(const std::string&, MPGroupInfo&, int&);

// Requests pages 1, 2, ... while a page yields exactly kPageSize complete
// entries; returns the status of the last page.
int FetchPages(const LoginSession& session, std::wstring_view path, int32_t boxId, MPGroupInfo& group,
               PageParser parse) {
  if (!KnownUserType(session.utype)) return CALL_UNKNOWN_USER_TYPE;
  const int maxPages = g_maxPages.load();
  for (int pageIndex = 1; pageIndex <= maxPages; ++pageIndex) {
    std::string bytes;
    const int sent = Exchange(session.serverUrl, path, RequestKind::kSession,
                              PageParams(session.utype, boxId, group.groupId, pageIndex), session.sid, bytes);
    if (sent != CALL_OK) return sent;
    int counted = 0;
    const int status = parse(bytes, group, counted);
    if (status != CALL_OK || counted != kPageSize) return status;
  }
  cbl::WriteLog(1, "%s: group %d still full after %d pages", ToUtf8(path).c_str(), group.groupId, maxPages);
  return CALL_MALFORMED;
}

}  // namespace

void SetMaxPages(int maxPages) {
  g_maxPages = maxPages < 1 ? 1 : maxPages;
}

int GetServerList(std::wstring_view serverUrl) {
  std::string bytes;
  const int sent = Exchange(serverUrl, kServerListPath, RequestKind::kServerList, {}, L"", bytes);
  return sent != CALL_OK ? sent : ParseServerListReply(bytes);
}

int UserLogin(LoginSession& session, std::wstring_view alias, std::wstring_view password, bool isremeber) {
  // domain: the address without "http://", so it keeps any port.
  const std::wstring domain = session.serverUrl.size() > 7 ? session.serverUrl.substr(7) : std::wstring();
  const std::vector<FormParam> own = {
      {L"alias", std::wstring(alias)},
      {L"password", Md5Hex(password)},
      {L"isremeber", isremeber ? L"1" : L"0"},
      {L"domain", domain},
  };
  std::string bytes;
  const int sent = Exchange(session.serverUrl, kLoginPath, RequestKind::kLogin, own, L"", bytes);
  return sent != CALL_OK ? sent : ParseLoginReply(bytes, session.sid, session.utype);
}

int GetAllBoxForUser(const LoginSession& session, BoxInfoList& catalogue) {
  std::string bytes;
  const int sent = Exchange(session.serverUrl, kBoxesPath, RequestKind::kSession, {}, session.sid, bytes);
  return sent != CALL_OK ? sent : ParseBoxesReply(bytes, catalogue);
}

int GetAllMPGroupForBox(const LoginSession& session, BoxInfo& box) {
  if (!KnownUserType(session.utype)) return CALL_UNKNOWN_USER_TYPE;
  std::vector<FormParam> own;
  if (session.utype != 2) own.push_back({L"boxId", std::to_wstring(box.boxId)});
  std::string bytes;
  const int sent = Exchange(session.serverUrl, kGroupsPath, RequestKind::kSession, own, session.sid, bytes);
  return sent != CALL_OK ? sent : ParseGroupsReply(bytes, box);
}

int GetAllMPCfgForGroup(const LoginSession& session, int32_t boxId, MPGroupInfo& group) {
  return FetchPages(session, kConfigsPath, boxId, group, &ParseConfigPage);
}

int GetAllMPDataForGroup(const LoginSession& session, int32_t boxId, MPGroupInfo& group) {
  return FetchPages(session, kValuesPath, boxId, group, &ParseValuePage);
}

}  // namespace cloud
