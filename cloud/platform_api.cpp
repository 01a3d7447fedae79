/*
 * Builds the platform calls on one shared exchange. Each call signs its form parameters with the
 * current timestamp, posts them to the server URL plus the call's path, and hands the reply bytes
 * to the matching parser. The four catalogue calls delegate to a CatalogueFetcher built from the
 * session. A failed POST is logged with its path and result, and no parsing follows.
 */
#include "cloud/platform_api.h"

#include <vector>

#include "cbl/process_log.h"
#include "cloud/catalogue_fetcher.h"
#include "cloud/http_post.h"
#include "cloud/md5_hex.h"
#include "cloud/reply_parsers.h"
#include "cloud/signed_request.h"
#include "cloud/text_codec.h"

namespace cloud {
namespace {

// Sends one signed request; 0 with the reply's bytes, or 1 (no reply).
int Exchange(std::wstring_view serverUrl, std::wstring_view path, RequestKind kind, const std::vector<FormParam>& own,
             std::wstring_view sid, std::string& bytes) {
  const SignedRequest request = SignRequest(kind, own, sid, CurrentTimestamp());
  std::wstring url(serverUrl);
  url += path;
  // Every result other than HTTP_POST_OK collapses into CALL_NO_REPLY for the caller, whatever its
  // cause; the detail survives only in the log line.
  const int posted = HttpPostBytes(url, request.body, L"POST", request.headerLines, bytes);
  if (posted != HTTP_POST_OK) {
    cbl::WriteLog(1, "HttpPost %s: %d (%s)", ToUtf8(path).c_str(), posted, HttpPostResultText(posted));
    return CALL_NO_REPLY;
  }
  return CALL_OK;
}

}  // namespace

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
  return CatalogueFetcher(session).boxes(catalogue);
}

int GetAllMPGroupForBox(const LoginSession& session, BoxInfo& box) {
  return CatalogueFetcher(session).groups(box);
}

int GetAllMPCfgForGroup(const LoginSession& session, int32_t boxId, MPGroupInfo& group) {
  return CatalogueFetcher(session).configs(boxId, group);
}

int GetAllMPDataForGroup(const LoginSession& session, int32_t boxId, MPGroupInfo& group) {
  return CatalogueFetcher(session).values(boxId, group);
}

}  // namespace cloud
