// The signing scheme of every request to the platform: the company
// credentials, a timestamp and an MD5 signature over all parameters, sent as
// the "common" header line beside the form body.
//
// Thread-safe; no state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace cloud {

inline constexpr std::wstring_view kComId = L"1";
inline constexpr std::wstring_view kCompPvtKey = L"b61f03e9d7a24c58902e6fa1d3c7b48e";
inline constexpr int kPid = 3;
// Appended to the signed text as "key"; never sent by itself.
inline constexpr std::wstring_view kSigningKey = L"0b7e5c2a9d4f41e8a6c3b1f07d92e4a5";
// Used instead of kSigningKey by the server-list request only.
inline constexpr std::wstring_view kServerListSigningKey = L"7d2c90a4e6f1385bc0a9e4d71f62b03a";

inline constexpr std::wstring_view kContentTypeHeader = L"Content-Type:application/x-www-form-urlencoded";

// One form parameter; values are sent as they are, never percent-encoded.
struct FormParam {
  std::wstring name;
  std::wstring value;
};

// Which credentials a request carries.
enum class RequestKind {
  kServerList,  // pid and ts only, signed with the server-list key
  kLogin,       // comid, compvtkey, pid, ts
  kSession,     // comid, compvtkey, pid, sid, ts
};

struct SignedRequest {
  std::wstring body;                      // own parameters, "&"-joined in the given order
  std::wstring signedText;                // what the signature is computed over
  std::wstring sign;                      // Md5Hex(signedText)
  std::vector<std::wstring> headerLines;  // content type, then the common header
};

// Current time in whole seconds since 1970-01-01 UTC, times 1000.
int64_t CurrentTimestamp();

// "name=value" pairs of `params` in ascending order of their names by
// character code (a stable sort), joined by "&", then "&key=" and the key.
std::wstring SignedText(std::vector<FormParam> params, std::wstring_view key);

// Signing key of a request kind.
std::wstring_view SigningKeyOf(RequestKind kind);

// The credentials of a request kind as parameters: exactly what the common
// header carries besides the signature.
std::vector<FormParam> CredentialParams(RequestKind kind, std::wstring_view sid, int64_t ts);

// Body, signature and header lines of one request with the call's own
// parameters `own` (in body order). `sid` is used by kSession only.
SignedRequest SignRequest(RequestKind kind, const std::vector<FormParam>& own, std::wstring_view sid, int64_t ts);

}  // namespace cloud
