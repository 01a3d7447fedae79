// HttpPost: one synchronous HTTP request to the platform over libcurl.
//
// Every call opens its own connection and releases every handle before it
// returns; HttpSession (http_session.h) keeps one across requests. Only
// "http://" URLs are accepted. The HTTP status is not examined: whatever body
// arrives is handed back.
//
// Time limits: connecting is limited to kDefaultConnectTimeoutMs and the whole
// request to kDefaultTotalTimeoutMs, so a platform that never answers cannot
// hang the caller; SetHttpTimeLimits changes both for the whole process.
//
// Thread-safe; blocks the calling thread for up to the total time limit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace cloud {

#define CLOUD_HTTP_POST_RESULTS(X)                                       \
  X(0, HTTP_POST_OK, "reply body read")                                  \
  X(-1, HTTP_POST_BAD_URL, "URL is not http://host[:port][/path]")       \
  X(-2, HTTP_POST_NO_SESSION, "HTTP session could not be opened")        \
  X(-3, HTTP_POST_NO_CONNECTION, "connection could not be made")         \
  X(-4, HTTP_POST_NO_REQUEST, "request could not be opened")             \
  X(-5, HTTP_POST_NOT_SENT, "header line not added or request not sent") \
  X(-6, HTTP_POST_NO_REPLY, "request sent, but no reply bytes could be read")

enum HttpPostResult : int {
#define CLOUD_X(value, name, text) name = value,
  CLOUD_HTTP_POST_RESULTS(CLOUD_X)
#undef CLOUD_X
};

// Short description of an HttpPost result, for logs and test failures.
const char* HttpPostResultText(int result);

constexpr long kDefaultConnectTimeoutMs = 10000;
constexpr long kDefaultTotalTimeoutMs = 60000;
// Replies larger than this are refused (-6): a page of the catalogue is a few
// tens of kilobytes.
constexpr size_t kMaxReplyBytes = 32u * 1024u * 1024u;

// Sets the connect and total time limits (milliseconds, each at least 1) for
// every later request in the process. Thread-safe.
void SetHttpTimeLimits(long connectTimeoutMs, long totalTimeoutMs);

// Performs `verb` on `url` with the header lines in order ("Name:value"; a
// later line replaces an earlier one of the same name) and `body` sent as
// UTF-8. Returns 0 when at least one reply byte was read, with the reply
// decoded into `reply`; otherwise a negative HttpPostResult and `reply`
// empty. Header lines without a name and colon, or holding CR or LF, give -5.
int HttpPost(std::wstring_view url, std::wstring_view body, std::wstring_view verb,
             const std::vector<std::wstring>& headerLines, std::wstring& reply);

// The same, handing back the reply's raw bytes instead of decoded text, for
// callers that parse UTF-8 themselves.
int HttpPostBytes(std::wstring_view url, std::wstring_view body, std::wstring_view verb,
                  const std::vector<std::wstring>& headerLines, std::string& replyBytes);

}  // namespace cloud
