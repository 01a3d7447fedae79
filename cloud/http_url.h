// Splitting of the platform's "http://" URLs.
#pragma once

#include <string>
#include <string_view>

namespace cloud {

// Splits "http://host[:port][/path]" (the scheme in lower case exactly).
// An IPv6 host is written in brackets, which are removed. The port defaults
// to 80 and the path to empty; a path keeps its leading "/". Fails for another
// scheme, a URL of the scheme alone, an empty host, an unterminated "[", an empty port text
// and a port outside 1..65535. The outputs are only meaningful on success.
// Also used to validate an address the user typed. Thread-safe.
bool SplitHttpUrl(std::wstring_view url, std::wstring& host, int& port, std::wstring& path);

}  // namespace cloud
