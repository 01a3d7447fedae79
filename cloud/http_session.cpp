#include "cloud/http_session.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cwctype>
#include <optional>

#include "cloud/http_post.h"
#include "cloud/http_url.h"
#include "cloud/text_codec.h"

namespace cloud {
namespace {

std::atomic<long> g_connectTimeoutMs{kDefaultConnectTimeoutMs};
std::atomic<long> g_totalTimeoutMs{kDefaultTotalTimeoutMs};

bool InitCurlOnce() {
  // curl_global_init is not thread-safe; the first session runs it once.
  static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ok;
}

// A host we can put into a URL without it being read as something else: a
// name or IPv4 address, or an IPv6 literal (the only hosts holding ":").
bool IsPlainHost(std::wstring_view host) {
  if (host.empty() || host.size() > 253) return false;
  const bool ipv6 = host.find(L':') != std::wstring_view::npos;
  for (wchar_t c : host) {
    const bool alnum = (c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z');
    if (alnum || c == L'.' || (ipv6 ? (c == L':' || c == L'%') : (c == L'-' || c == L'_'))) continue;
    return false;
  }
  return true;
}

struct HeaderLine {
  std::wstring name;
  std::wstring line;
};

// Name of "Name:value", or nothing when the line is not a usable header line.
std::optional<std::wstring> HeaderName(std::wstring_view line) {
  const size_t colon = line.find(L':');
  if (colon == 0 || colon == std::wstring_view::npos) return std::nullopt;
  if (line.find_first_of(L"\r\n") != std::wstring_view::npos) return std::nullopt;
  std::wstring name(line.substr(0, colon));
  for (wchar_t& c : name) {
    if (c == L' ' || c == L'\t') return std::nullopt;
    c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
  }
  return name;
}

// Builds the header list in order, a later line replacing an earlier one of
// the same name in its place. libcurl's own Accept and Expect lines are
// suppressed unless the caller set them: the platform gets only our lines.
bool BuildHeaderList(const std::vector<std::wstring>& headerLines, curl_slist*& list) {
  std::vector<HeaderLine> lines;
  for (const std::wstring& line : headerLines) {
    auto name = HeaderName(line);
    if (!name) return false;
    bool replaced = false;
    for (HeaderLine& existing : lines) {
      if (existing.name == *name) {
        existing.line = line;
        replaced = true;
      }
    }
    if (!replaced) lines.push_back({std::move(*name), line});
  }
  // "Name:" with nothing after the colon tells libcurl to leave its own out.
  const HeaderLine suppressed[] = {{L"accept", L"Accept:"}, {L"expect", L"Expect:"}};
  for (const HeaderLine& own : suppressed) {
    const bool set =
        std::any_of(lines.begin(), lines.end(), [&own](const HeaderLine& l) { return l.name == own.name; });
    if (!set) lines.push_back(own);
  }
  for (const HeaderLine& line : lines) {
    curl_slist* grown = curl_slist_append(list, ToUtf8(line.line).c_str());
    if (grown == nullptr) return false;
    list = grown;
  }
  return true;
}

struct ReplySink {
  std::string bytes;
  bool tooLarge = false;
  int attempts = 0;           // times the request was about to be sent
  bool retryRefused = false;  // libcurl wanted to send it again
};

// libcurl sends a request again on a new connection when a kept connection
// closes before any reply byte arrived. The platform may then see it twice,
// and nothing is retried here: the second attempt is refused and the request
// fails as a connection that gave no reply.
int BeforeSending(void* user, char* /*remoteIp*/, char* /*localIp*/, int /*remotePort*/, int /*localPort*/) {
  auto* sink = static_cast<ReplySink*>(user);
  if (++sink->attempts == 1) return CURL_PREREQFUNC_OK;
  sink->retryRefused = true;
  return CURL_PREREQFUNC_ABORT;
}

size_t WriteReply(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<ReplySink*>(user);
  const size_t length = size * count;
  if (length > kMaxReplyBytes - sink->bytes.size()) {
    sink->tooLarge = true;
    return 0;  // makes libcurl stop the transfer
  }
  sink->bytes.append(data, length);
  return length;
}

// Our result for a transfer that libcurl ended with `code`.
int ResultOfTransfer(CURL* curl, CURLcode code, const ReplySink& sink) {
  if (sink.tooLarge || sink.retryRefused) return HTTP_POST_NO_REPLY;
  if (!sink.bytes.empty()) return HTTP_POST_OK;
  switch (code) {
    case CURLE_OK:
      return HTTP_POST_NO_REPLY;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return HTTP_POST_NO_REQUEST;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
      return HTTP_POST_NO_CONNECTION;
    case CURLE_OPERATION_TIMEDOUT: {
      curl_off_t connected = 0;
      curl_easy_getinfo(curl, CURLINFO_CONNECT_TIME_T, &connected);
      return connected == 0 ? HTTP_POST_NO_CONNECTION : HTTP_POST_NO_REPLY;
    }
    case CURLE_SEND_ERROR:
      return HTTP_POST_NOT_SENT;
    default:
      return HTTP_POST_NO_REPLY;
  }
}

// The address libcurl is given: exactly the host, port and path we split.
std::string TargetOf(const std::wstring& host, int port, const std::wstring& path) {
  const bool ipv6 = host.find(L':') != std::wstring::npos;
  // Built by appending: GCC 12 at -O3 misreads the chained operator+ form
  // as an overlapping copy (-Wrestrict).
  std::string target = "http://";
  target += ipv6 ? "[" : "";
  target += ToUtf8(host);
  target += ipv6 ? "]:" : ":";
  target += std::to_string(port);
  target += path.empty() ? std::string("/") : ToUtf8(path);
  return target;
}

}  // namespace

void SetHttpTimeLimits(long connectTimeoutMs, long totalTimeoutMs) {
  g_connectTimeoutMs = connectTimeoutMs < 1 ? 1 : connectTimeoutMs;
  g_totalTimeoutMs = totalTimeoutMs < 1 ? 1 : totalTimeoutMs;
}

// The multi handle keeps the connection between requests; the easy handle
// carries one request at a time.
struct HttpSession::Transfer {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  std::string body;
  std::string method;
  ReplySink sink;
  bool added = false;  // the easy handle is in the multi handle: a request is in flight
  int refused = 0;     // why the current request was not sent, or 0

  ~Transfer() {
    if (added) curl_multi_remove_handle(multi, easy);
    curl_slist_free_all(headers);
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
  }

  // Sets up the request; 0, or the result to report without sending it.
  int prepare(std::wstring_view url, std::wstring_view bodyText, std::wstring_view verb,
              const std::vector<std::wstring>& headerLines) {
    std::wstring host;
    std::wstring path;
    int port = 0;
    if (!SplitHttpUrl(url, host, port, path) || !IsPlainHost(host)) return HTTP_POST_BAD_URL;
    if (multi == nullptr || easy == nullptr) return HTTP_POST_NO_SESSION;

    // No proxy from the environment, no redirects, no other scheme.
    const std::string target = TargetOf(host, port, path);
    method = ToUtf8(verb);
    CURL* c = easy;
    if (curl_easy_setopt(c, CURLOPT_URL, target.c_str()) != CURLE_OK ||
        curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http") != CURLE_OK ||
        curl_easy_setopt(c, CURLOPT_PROXY, "") != CURLE_OK || curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L) != CURLE_OK ||
        curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, g_connectTimeoutMs.load()) != CURLE_OK ||
        curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, g_totalTimeoutMs.load()) != CURLE_OK ||
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method == "POST" ? nullptr : method.c_str()) != CURLE_OK) {
      return HTTP_POST_NO_REQUEST;
    }

    curl_slist_free_all(headers);
    headers = nullptr;
    if (!BuildHeaderList(headerLines, headers) || curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers) != CURLE_OK) {
      return HTTP_POST_NOT_SENT;
    }
    body = ToUtf8(bodyText);
    if (curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size())) != CURLE_OK ||
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str()) != CURLE_OK) {
      return HTTP_POST_NOT_SENT;
    }
    sink.bytes.clear();  // keeps its storage
    sink.tooLarge = false;
    sink.attempts = 0;
    sink.retryRefused = false;
    if (curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &WriteReply) != CURLE_OK ||
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink) != CURLE_OK ||
        curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, &BeforeSending) != CURLE_OK ||
        curl_easy_setopt(c, CURLOPT_PREREQDATA, &sink) != CURLE_OK) {
      return HTTP_POST_NO_REQUEST;
    }
    return HTTP_POST_OK;
  }
};

HttpSession::HttpSession() : m_transfer(new Transfer) {
  if (!InitCurlOnce()) return;
  m_transfer->multi = curl_multi_init();
  m_transfer->easy = curl_easy_init();
}

HttpSession::~HttpSession() {
  delete m_transfer;
}

void HttpSession::start(std::wstring_view url, std::wstring_view body, std::wstring_view verb,
                        const std::vector<std::wstring>& headerLines) {
  Transfer& t = *m_transfer;
  if (t.added) {
    curl_multi_remove_handle(t.multi, t.easy);  // a reply nobody waited for
    t.added = false;
  }
  t.refused = t.prepare(url, body, verb, headerLines);
  if (t.refused != HTTP_POST_OK) return;
  if (curl_multi_add_handle(t.multi, t.easy) != CURLM_OK) {
    t.refused = HTTP_POST_NO_REQUEST;
    return;
  }
  t.added = true;
  // On a connection kept from the last request this writes the whole request
  // at once; a new connection is only begun here.
  int running = 0;
  curl_multi_perform(t.multi, &running);
}

int HttpSession::finish(std::string& replyBytes) {
  Transfer& t = *m_transfer;
  replyBytes.clear();
  if (!t.added) return t.refused != HTTP_POST_OK ? t.refused : HTTP_POST_NO_REQUEST;

  CURLcode code = CURLE_RECV_ERROR;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(t.multi, &running) != CURLM_OK) break;
    int queued = 0;
    if (const CURLMsg* message = curl_multi_info_read(t.multi, &queued);
        message != nullptr && message->msg == CURLMSG_DONE) {
      code = message->data.result;
      break;
    }
    if (running == 0) break;
    // The total time limit ends the transfer, so this wait ends too.
    if (curl_multi_poll(t.multi, nullptr, 0, 1000, nullptr) != CURLM_OK) break;
  }
  curl_multi_remove_handle(t.multi, t.easy);
  t.added = false;
  const int result = ResultOfTransfer(t.easy, code, t.sink);
  // The caller's storage becomes the next reply's.
  if (result == HTTP_POST_OK) replyBytes.swap(t.sink.bytes);
  t.sink.bytes.clear();
  return result;
}

int HttpSession::post(std::wstring_view url, std::wstring_view body, std::wstring_view verb,
                      const std::vector<std::wstring>& headerLines, std::string& replyBytes) {
  start(url, body, verb, headerLines);
  return finish(replyBytes);
}

}  // namespace cloud
