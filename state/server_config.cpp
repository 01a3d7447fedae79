/*
 * Reads and writes the server address in the program's ini file. Loading cuts long values, and
 * saving refuses unsuitable ones. Both hand the address to the caller's sink.
 */
#include "state/server_config.h"

#include "cbl/utf8.h"
#include "platform/ini/ini_file.h"
#include "state/program_files.h"

namespace state {
namespace {

constexpr char kSection[] = "SERVER";
constexpr char kKey[] = "SERVER_URL";

}  // namespace

std::wstring LoadServerURL(const std::string& folder, const ServerUrlSink& useServerUrl) {
  const auto value = platform::ini::ReadProfileString(FileIn(folder, kServerConfigFile), kSection, kKey);
  // A missing file or key gives the default; a key that is present but empty stays empty.
  std::wstring url = value ? cbl::Utf8ToWide(*value) : std::wstring(kDefaultServerUrl);
  if (url.size() > kMaxServerUrlLength) url.resize(kMaxServerUrlLength);
  if (useServerUrl) useServerUrl(url);
  return url;
}

int SaveServerURL(const std::string& folder, const std::wstring& url, const ServerUrlSink& useServerUrl) {
  if (url.size() > kMaxServerUrlLength || url.find_first_of(L"\r\n") != std::wstring::npos ||
      url.find(L'\0') != std::wstring::npos) {
    return 0;
  }
  // The sink already has the new address even when the write below then fails.
  if (useServerUrl) useServerUrl(url);
  return platform::ini::WriteProfileString(FileIn(folder, kServerConfigFile), kSection, kKey, cbl::WideToUtf8(url)) ? 1
                                                                                                                    : 0;
}

}  // namespace state
