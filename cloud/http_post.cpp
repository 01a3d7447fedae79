/*
 * Wraps HttpSession for one-shot requests: each call opens a session, posts once and drops it.
 * HttpPost also decodes the UTF-8 reply.
 */
#include "cloud/http_post.h"

#include "cloud/http_session.h"
#include "cloud/text_codec.h"

namespace cloud {

const char* HttpPostResultText(int result) {
  switch (result) {
#define CLOUD_X(value, name, text) \
  case value:                      \
    return text;
    CLOUD_HTTP_POST_RESULTS(CLOUD_X)
#undef CLOUD_X
  }
  return "unknown result";
}

int HttpPostBytes(std::wstring_view url, std::wstring_view body, std::wstring_view verb,
                  const std::vector<std::wstring>& headerLines, std::string& replyBytes) {
  // A session of its own: the connection closes with it.
  HttpSession session;
  return session.post(url, body, verb, headerLines, replyBytes);
}

int HttpPost(std::wstring_view url, std::wstring_view body, std::wstring_view verb,
             const std::vector<std::wstring>& headerLines, std::wstring& reply) {
  std::string bytes;
  const int result = HttpPostBytes(url, body, verb, headerLines, bytes);
  // On any failure, reply is set empty, discarding whatever it held before.
  reply = result == HTTP_POST_OK ? FromUtf8(std::string_view(bytes)) : std::wstring();
  return result;
}

}  // namespace cloud
