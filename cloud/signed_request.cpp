/*
 * Builds one signed platform request. SignRequest joins the call's own parameters into the form
 * body, adds the credentials of the request kind, sorts everything by name into the signed text
 * with the kind's key appended, and hashes that text to the MD5 hex signature. The same
 * credentials and the signature are then written as the "common:{...}" header line.
 * CredentialParams and the header code must list the same keys, so that the signature covers
 * exactly what the header carries.
 */
#include "cloud/signed_request.h"

#include <algorithm>
#include <chrono>

#include "cloud/md5_hex.h"

namespace cloud {
namespace {

// Puts "&" before every pair but the first, so {a=1},{b=2} gives "a=1&b=2" and an empty list gives
// an empty text.
std::wstring JoinParams(const std::vector<FormParam>& params) {
  std::wstring joined;
  for (const FormParam& param : params) {
    if (!joined.empty()) joined += L'&';
    joined += param.name;
    joined += L'=';
    joined += param.value;
  }
  return joined;
}

// A text value inside the JSON of the common header. The session id comes
// from the platform, so a quote or backslash in it must not break the JSON.
std::wstring QuotedJson(std::wstring_view text) {
  std::wstring quoted = L"\"";
  for (wchar_t c : text) {
    if (c == L'"' || c == L'\\') {
      quoted += L'\\';
      quoted += c;
    } else if (c < 0x20) {
      static constexpr wchar_t kHex[] = L"0123456789abcdef";
      quoted += L"\\u00";
      quoted += kHex[(c >> 4) & 0xF];
      quoted += kHex[c & 0xF];
    } else {
      quoted += c;
    }
  }
  quoted += L'"';
  return quoted;
}

}  // namespace

int64_t CurrentTimestamp() {
  // Cut to whole seconds before the multiplication, so the result always ends in 000: 1.7 s after
  // the epoch gives 1000.
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return static_cast<int64_t>(seconds) * 1000;
}

std::wstring SignedText(std::vector<FormParam> params, std::wstring_view key) {
  // Compares wchar_t codes, so "Z" sorts before "a". The stable sort keeps duplicate names in
  // their given order, which keeps the signed text reproducible.
  std::stable_sort(params.begin(), params.end(),
                   [](const FormParam& a, const FormParam& b) { return a.name < b.name; });
  std::wstring text = JoinParams(params);
  text += L"&key=";
  text += key;
  return text;
}

std::wstring_view SigningKeyOf(RequestKind kind) {
  return kind == RequestKind::kServerList ? kServerListSigningKey : kSigningKey;
}

std::vector<FormParam> CredentialParams(RequestKind kind, std::wstring_view sid, int64_t ts) {
  std::vector<FormParam> params;
  if (kind != RequestKind::kServerList) {
    params.push_back({L"comid", std::wstring(kComId)});
    params.push_back({L"compvtkey", std::wstring(kCompPvtKey)});
  }
  params.push_back({L"pid", std::to_wstring(kPid)});
  if (kind == RequestKind::kSession) params.push_back({L"sid", std::wstring(sid)});
  params.push_back({L"ts", std::to_wstring(ts)});
  return params;
}

SignedRequest SignRequest(RequestKind kind, const std::vector<FormParam>& own, std::wstring_view sid, int64_t ts) {
  SignedRequest request;
  request.body = JoinParams(own);

  // The body holds only the caller's parameters. The credentials are signed but travel in the
  // header.
  std::vector<FormParam> all = own;
  for (FormParam& credential : CredentialParams(kind, sid, ts)) all.push_back(std::move(credential));
  request.signedText = SignedText(std::move(all), SigningKeyOf(kind));
  // Computed before the header is built, because the header embeds it.
  request.sign = Md5Hex(request.signedText);

  // Keys in this fixed order, no spaces; texts quoted, numbers bare.
  std::wstring common = L"common:{";
  // Same key order as CredentialParams: comid, compvtkey, pid, sid, ts.
  if (kind != RequestKind::kServerList) {
    common += L"\"comid\":" + QuotedJson(kComId) + L",\"compvtkey\":" + QuotedJson(kCompPvtKey) + L",";
  }
  common += L"\"pid\":" + std::to_wstring(kPid) + L",";
  if (kind == RequestKind::kSession) common += L"\"sid\":" + QuotedJson(sid) + L",";
  common += L"\"ts\":" + std::to_wstring(ts) + L",\"sign\":" + QuotedJson(request.sign) + L"}";

  request.headerLines = {std::wstring(kContentTypeHeader), std::move(common)};
  return request;
}

}  // namespace cloud
