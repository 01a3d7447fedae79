// The four catalogue calls of one fetch over one kept connection to the
// platform, with the reply buffers and parsers reused from call to call.
// A paged call signs the next page's request while the platform answers the
// current one, and sends it before it stores the page just read, so the
// platform answers while the client works; the requests and their order are
// exactly those of one call after another (a request signed for a page that
// turns out not to be wanted is never sent).
//
// Blocks on its HTTP exchanges (see http_post.h for the time limits). One
// per fetch; not thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/http_session.h"
#include "cloud/reply_parsers.h"
#include "cloud/signed_request.h"
#include "session/login_session.h"
#include "shared/catalog.h"

namespace cloud {

class CatalogueFetcher {
 public:
  // `session` must outlive the fetcher.
  explicit CatalogueFetcher(const LoginSession& session) : m_session(session) {}

  // The calls as platform_api.h describes them.
  int boxes(BoxInfoList& catalogue);
  int groups(BoxInfo& box);
  int configs(int32_t boxId, MPGroupInfo& group);
  int values(int32_t boxId, MPGroupInfo& group);

 private:
  struct Prepared {
    std::wstring url;
    SignedRequest request;
  };
  Prepared prepare(std::wstring_view path, const std::vector<FormParam>& own) const;
  void send(const Prepared& prepared);
  void send(std::wstring_view path, const std::vector<FormParam>& own) { send(prepare(path, own)); }
  // 0 with the reply in m_reply, or 1 (no reply).
  int receive(std::wstring_view path);
  int pages(std::wstring_view path, CataloguePage& page, int32_t boxId, MPGroupInfo& group);

  const LoginSession& m_session;
  HttpSession m_http;
  std::string m_reply;
  CataloguePage m_configPage{PageKind::kConfigs};
  CataloguePage m_valuePage{PageKind::kValues};
};

}  // namespace cloud
