// A connection to the platform kept across requests: one libcurl handle whose
// connection stays open from one request to the next, and a request that can
// be left in flight while the caller works on the previous reply.
//
// Each request behaves as HttpPostBytes (http_post.h): same checks, headers,
// time limits and results. One request at a time; not thread-safe: one
// session per thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace cloud {

class HttpSession {
 public:
  HttpSession();
  ~HttpSession();
  HttpSession(const HttpSession&) = delete;
  HttpSession& operator=(const HttpSession&) = delete;

  // Sends the request and returns without waiting for its reply. A request
  // that cannot be formed is not sent; finish() then reports why.
  void start(std::wstring_view url, std::wstring_view body, std::wstring_view verb,
             const std::vector<std::wstring>& headerLines);

  // Waits for the reply of the request start() sent: 0 with the reply's
  // bytes, or a negative HttpPostResult and `replyBytes` empty. The storage
  // `replyBytes` held is kept for the next reply.
  int finish(std::string& replyBytes);

  // start() and finish() in one.
  int post(std::wstring_view url, std::wstring_view body, std::wstring_view verb,
           const std::vector<std::wstring>& headerLines, std::string& replyBytes);

 private:
  struct Transfer;
  Transfer* m_transfer;
};

}  // namespace cloud
