#include "cloud/http_url.h"

#include <cwctype>

namespace cloud {
namespace {

constexpr std::wstring_view kScheme = L"http://";

// Decimal value of the port text by the usual "atoi" rules (leading blanks,
// optional sign, digits up to the first other character); -1 when the value
// is not a usable TCP port.
int ParsePort(std::wstring_view text) {
  size_t i = 0;
  while (i < text.size() && std::iswspace(static_cast<wint_t>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == L'+' || text[i] == L'-')) negative = text[i++] == L'-';
  long value = 0;
  for (; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i) {
    value = value * 10 + (text[i] - L'0');
    if (value > 65535) return -1;
  }
  if (negative || value == 0) return -1;
  return static_cast<int>(value);
}

}  // namespace

bool SplitHttpUrl(std::wstring_view url, std::wstring& host, int& port, std::wstring& path) {
  port = 80;
  path.clear();
  host.clear();
  if (url.size() <= kScheme.size() || url.substr(0, kScheme.size()) != kScheme) return false;

  size_t pos = kScheme.size();
  if (url[pos] == L'[') {
    const size_t close = url.find(L']', pos + 1);
    if (close == std::wstring_view::npos) return false;
    host.assign(url.substr(pos + 1, close - pos - 1));
    pos = close + 1;
  } else {
    // The host ends at whichever of ":" and "/" comes first, so a colon in
    // the path is not taken for a port.
    size_t end = url.find_first_of(L":/", pos);
    if (end == std::wstring_view::npos) end = url.size();
    host.assign(url.substr(pos, end - pos));
    pos = end;
  }
  // "http://:80/x", "http:///x" and "http://[]" name no host to connect to.
  if (host.empty()) return false;
  if (pos == url.size()) return true;

  if (url[pos] == L':') {
    size_t end = url.find(L'/', pos + 1);
    if (end == std::wstring_view::npos) end = url.size();
    const std::wstring_view portText = url.substr(pos + 1, end - pos - 1);
    if (portText.empty()) return false;
    port = ParsePort(portText);
    if (port < 0) return false;
    pos = end;
  }
  if (pos == url.size()) return true;
  if (url[pos] != L'/') return false;  // e.g. "http://[::1]x"
  path.assign(url.substr(pos));
  return true;
}

}  // namespace cloud
