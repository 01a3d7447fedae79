#include "cloud/http_post.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cwctype>
#include <memory>
#include <mutex>
#include <optional>

#include "cloud/http_url.h"
#include "cloud/text_codec.h"

namespace cloud {
namespace {

std::atomic<long> g_connectTimeoutMs{kDefaultConnectTimeoutMs};
std::atomic<long> g_totalTimeoutMs{kDefaultTotalTimeoutMs};

struct CurlDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;
using CurlList = std::unique_ptr<curl_slist, CurlDeleter>;

bool InitCurlOnce() {
  // curl_global_init is not thread-safe; the first request runs it once.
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
bool BuildHeaderList(const std::vector<std::wstring>& headerLines, CurlList& list) {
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
    curl_slist* grown = curl_slist_append(list.get(), ToUtf8(line.line).c_str());
    if (grown == nullptr) return false;
    (void)list.release();
    list.reset(grown);
  }
  return true;
}

struct ReplySink {
  std::string bytes;
  bool tooLarge = false;
};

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
  if (sink.tooLarge) return HTTP_POST_NO_REPLY;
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

}  // namespace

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

void SetHttpTimeLimits(long connectTimeoutMs, long totalTimeoutMs) {
  g_connectTimeoutMs = connectTimeoutMs < 1 ? 1 : connectTimeoutMs;
  g_totalTimeoutMs = totalTimeoutMs < 1 ? 1 : totalTimeoutMs;
}

int HttpPostBytes(std::wstring_view url, std::wstring_view body, std::wstring_view verb,
                  const std::vector<std::wstring>& headerLines, std::string& replyBytes) {
  replyBytes.clear();
  std::wstring host;
  std::wstring path;
  int port = 0;
  if (!SplitHttpUrl(url, host, port, path) || !IsPlainHost(host)) return HTTP_POST_BAD_URL;

  if (!InitCurlOnce()) return HTTP_POST_NO_SESSION;
  CurlHandle curl(curl_easy_init());
  if (!curl) return HTTP_POST_NO_SESSION;
  CURL* c = curl.get();

  // The request goes to exactly the host, port and path we split: no proxy
  // from the environment, no redirects, no other scheme.
  const bool ipv6 = host.find(L':') != std::wstring::npos;
  // Built by appending: GCC 12 at -O3 misreads the chained operator+ form
  // as an overlapping copy (-Wrestrict).
  std::string target = "http://";
  target += ipv6 ? "[" : "";
  target += ToUtf8(host);
  target += ipv6 ? "]:" : ":";
  target += std::to_string(port);
  target += path.empty() ? std::string("/") : ToUtf8(path);
  const std::string method = ToUtf8(verb);
  if (curl_easy_setopt(c, CURLOPT_URL, target.c_str()) != CURLE_OK ||
      curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http") != CURLE_OK ||
      curl_easy_setopt(c, CURLOPT_PROXY, "") != CURLE_OK || curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L) != CURLE_OK ||
      curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, g_connectTimeoutMs.load()) != CURLE_OK ||
      curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, g_totalTimeoutMs.load()) != CURLE_OK ||
      curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L) != CURLE_OK ||
      (method != "POST" && curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str()) != CURLE_OK)) {
    return HTTP_POST_NO_REQUEST;
  }

  CurlList headers;
  if (!BuildHeaderList(headerLines, headers) || curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get()) != CURLE_OK) {
    return HTTP_POST_NOT_SENT;
  }
  const std::string bodyBytes = ToUtf8(body);
  if (curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bodyBytes.size())) != CURLE_OK ||
      curl_easy_setopt(c, CURLOPT_COPYPOSTFIELDS, bodyBytes.c_str()) != CURLE_OK) {
    return HTTP_POST_NOT_SENT;
  }

  ReplySink sink;
  if (curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &WriteReply) != CURLE_OK ||
      curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink) != CURLE_OK) {
    return HTTP_POST_NO_REQUEST;
  }
  const CURLcode code = curl_easy_perform(c);
  const int result = ResultOfTransfer(c, code, sink);
  if (result == HTTP_POST_OK) replyBytes = std::move(sink.bytes);
  return result;
}

int HttpPost(std::wstring_view url, std::wstring_view body, std::wstring_view verb,
             const std::vector<std::wstring>& headerLines, std::wstring& reply) {
  std::string bytes;
  const int result = HttpPostBytes(url, body, verb, headerLines, bytes);
  reply = result == HTTP_POST_OK ? FromUtf8(std::string_view(bytes)) : std::wstring();
  return result;
}

}  // namespace cloud
