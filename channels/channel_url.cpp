// The signed URL every channel connects to.
#include <string>

#include "channels/channel_runner.h"
#include "cloud/md5_hex.h"
#include "cloud/signed_request.h"
#include "cloud/text_codec.h"

namespace channels {
namespace {

// The sid as a query value: every byte of its UTF-8 text outside the
// unreserved set is percent-encoded, so "&", "=", "#" or a blank in a sid
// can never end the value or the URL early.
std::wstring QueryValue(const std::wstring& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::wstring encoded;
  for (const unsigned char byte : cloud::ToUtf8(text)) {
    const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                            (byte >= '0' && byte <= '9') || byte == '-' || byte == '_' || byte == '.' || byte == '~';
    if (unreserved) {
      encoded += static_cast<wchar_t>(byte);
    } else {
      encoded += L'%';
      encoded += static_cast<wchar_t>(kHex[byte >> 4]);
      encoded += static_cast<wchar_t>(kHex[byte & 0x0F]);
    }
  }
  return encoded;
}

}  // namespace

std::string ChannelUrl(const std::wstring& serverUrl, const std::wstring& sid, long long tsMs) {
  const std::wstring comid(cloud::kComId);
  const std::wstring compvtkey(cloud::kCompPvtKey);
  const std::wstring ts = std::to_wstring(tsMs);
  const std::wstring signedText = L"comid=" + comid + L"&compvtkey=" + compvtkey + L"&sid=" + sid + L"&ts=" + ts +
                                  L"&key=" + std::wstring(cloud::kSigningKey);
  const std::wstring sign = cloud::Md5Hex(signedText);

  std::wstring url = serverUrl;
  static const std::wstring kHttp = L"http://";
  static const std::wstring kWs = L"ws://";
  for (std::size_t at = url.find(kHttp); at != std::wstring::npos; at = url.find(kHttp, at + kWs.size())) {
    url.replace(at, kHttp.size(), kWs);
  }
  url += L"/box-data/api/actdata-websocket/websocket?comid=" + comid + L"&compvtkey=" + compvtkey + L"&sid=" +
         QueryValue(sid) + L"&ts=" + ts + L"&sign=" + sign;
  return cloud::ToUtf8(url);
}

}  // namespace channels
