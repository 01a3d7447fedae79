/*
 * Runs the platform's catalogue calls over one HttpSession. prepare signs a request with the
 * session id and the current time, send starts it, and receive waits for the reply into m_reply;
 * the public calls then hand that reply to a parser. Paged calls overlap the next request with
 * reading the current page, and g_maxPages caps the pages one call may fetch. A user type other
 * than 1, 2 or 3 is refused before anything is sent, except by boxes, which never checks it.
 */
#include "cloud/catalogue_fetcher.h"

#include <atomic>

#include "cbl/process_log.h"
#include "cloud/call_result.h"
#include "cloud/http_post.h"
#include "cloud/platform_api.h"
#include "cloud/text_codec.h"

namespace cloud {
namespace {

std::atomic<int> g_maxPages{kDefaultMaxPages};

bool KnownUserType(int32_t utype) {
  return utype == 1 || utype == 2 || utype == 3;
}

std::vector<FormParam> PageParams(int32_t utype, int32_t boxId, int32_t groupId, int pageIndex) {
  std::vector<FormParam> own;
  // User type 2 sends no boxId; the other types name the box.
  if (utype != 2) own.push_back({L"boxId", std::to_wstring(boxId)});
  own.push_back({L"groupId", std::to_wstring(groupId)});
  own.push_back({L"pageIndex", std::to_wstring(pageIndex)});
  own.push_back({L"pageSize", std::to_wstring(kPageSize)});
  return own;
}

}  // namespace

void SetMaxPages(int maxPages) {
  // Clamped, so the page loop always fetches at least page 1.
  g_maxPages = maxPages < 1 ? 1 : maxPages;
}

CatalogueFetcher::Prepared CatalogueFetcher::prepare(std::wstring_view path, const std::vector<FormParam>& own) const {
  Prepared prepared{m_session.serverUrl, SignRequest(RequestKind::kSession, own, m_session.sid, CurrentTimestamp())};
  prepared.url += path;
  return prepared;
}

void CatalogueFetcher::send(const Prepared& prepared) {
  m_http.start(prepared.url, prepared.request.body, L"POST", prepared.request.headerLines);
}

int CatalogueFetcher::receive(std::wstring_view path) {
  // Only a failed HTTP exchange is reported here. Status codes and bad bodies are left to the
  // parsers.
  const int posted = m_http.finish(m_reply);
  if (posted != HTTP_POST_OK) {
    cbl::WriteLog(1, "HttpPost %s: %d (%s)", ToUtf8(path).c_str(), posted, HttpPostResultText(posted));
    return CALL_NO_REPLY;
  }
  return CALL_OK;
}

int CatalogueFetcher::boxes(BoxInfoList& catalogue) {
  send(kBoxesPath, {});
  const int received = receive(kBoxesPath);
  return received != CALL_OK ? received : ParseBoxesReply(m_reply, catalogue);
}

int CatalogueFetcher::groups(BoxInfo& box) {
  if (!KnownUserType(m_session.utype)) return CALL_UNKNOWN_USER_TYPE;
  std::vector<FormParam> own;
  if (m_session.utype != 2) own.push_back({L"boxId", std::to_wstring(box.boxId)});
  send(kGroupsPath, own);
  const int received = receive(kGroupsPath);
  return received != CALL_OK ? received : ParseGroupsReply(m_reply, box);
}

int CatalogueFetcher::configs(int32_t boxId, MPGroupInfo& group) {
  return pages(kConfigsPath, m_configPage, boxId, group);
}

int CatalogueFetcher::values(int32_t boxId, MPGroupInfo& group) {
  return pages(kValuesPath, m_valuePage, boxId, group);
}

// Requests pages 1, 2, ... while a page yields exactly kPageSize complete
// entries; returns the status of the last page. The next page's request is
// signed while the platform answers; whether it is wanted is settled by
// reading the page, so it goes out before the page is stored.
int CatalogueFetcher::pages(std::wstring_view path, CataloguePage& page, int32_t boxId, MPGroupInfo& group) {
  if (!KnownUserType(m_session.utype)) return CALL_UNKNOWN_USER_TYPE;
  const int maxPages = g_maxPages.load();
  send(path, PageParams(m_session.utype, boxId, group.groupId, 1));
  for (int pageIndex = 1;; ++pageIndex) {
    // Signed for the following page before waiting, so the signing overlaps the platform's work.
    // It is dropped unsent when the page is not full or the cap is reached.
    const Prepared next = prepare(path, PageParams(m_session.utype, boxId, group.groupId, pageIndex + 1));
    const int received = receive(path);
    if (received != CALL_OK) return received;
    const int status = page.read(m_reply);
    const bool full = status == CALL_OK && page.counted() == kPageSize;
    // Sent before apply, so the platform answers while the page is stored. With maxPages 3 and
    // pages 1 to 3 all full, page 4 is never sent, and the loop breaks after applying page 3.
    if (full && pageIndex < maxPages) send(next);
    page.apply(group);
    if (!full) return status;
    if (pageIndex == maxPages) break;
  }
  // Every page up to the cap was full. The pages read stay applied, but the call reports
  // malformed.
  cbl::WriteLog(1, "%s: group %d still full after %d pages", ToUtf8(path).c_str(), group.groupId, maxPages);
  return CALL_MALFORMED;
}

}  // namespace cloud
