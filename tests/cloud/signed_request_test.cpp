// Signed text, signature, body and header lines of requests, against digests
// computed independently with md5sum.
#include "cloud/signed_request.h"

#include <gtest/gtest.h>

namespace cloud {
namespace {

// A fixed timestamp makes the signed text and digests repeatable.
constexpr int64_t kTs = 1700000000000;

// body keeps the caller's parameters in their given order. signedText adds comid, compvtkey, pid,
// sid and ts, sorts every parameter by name and appends key last. sign is the digest of that text
// and is repeated in the JSON of the second header line.
TEST(SignedRequest, PagedCallForUserTypeOne) {
  const SignedRequest request = SignRequest(
      RequestKind::kSession, {{L"boxId", L"12"}, {L"groupId", L"34"}, {L"pageIndex", L"1"}, {L"pageSize", L"200"}},
      L"abc123", kTs);
  EXPECT_EQ(request.body, L"boxId=12&groupId=34&pageIndex=1&pageSize=200");
  EXPECT_EQ(request.signedText,
            L"boxId=12&comid=1&compvtkey=b61f03e9d7a24c58902e6fa1d3c7b48e&groupId=34&pageIndex=1&pageSize=200&pid=3"
            L"&sid=abc123&ts=1700000000000&key=0b7e5c2a9d4f41e8a6c3b1f07d92e4a5");
  EXPECT_EQ(request.sign, L"8a8b8fc6b7d55c6c5c473dc492aa32ea");
  ASSERT_EQ(request.headerLines.size(), 2u);
  EXPECT_EQ(request.headerLines[0], L"Content-Type:application/x-www-form-urlencoded");
  EXPECT_EQ(request.headerLines[1],
            L"common:{\"comid\":\"1\",\"compvtkey\":\"b61f03e9d7a24c58902e6fa1d3c7b48e\",\"pid\":3,"
            L"\"sid\":\"abc123\",\"ts\":1700000000000,\"sign\":\"8a8b8fc6b7d55c6c5c473dc492aa32ea\"}");
}

// For a login the session id argument is not used: neither the signed text nor the header carries
// a sid.
TEST(SignedRequest, LoginSendsAmpersandUnescaped) {
  // password = md5("secret"); the user name holds "&" and goes out as it is.
  const SignedRequest request = SignRequest(RequestKind::kLogin,
                                            {{L"alias", L"a&b"},
                                             {L"password", L"5eb65d433a752f20d1da4eb86c784c8a"},
                                             {L"isremeber", L"1"},
                                             {L"domain", L"127.0.0.1:8080"}},
                                            L"ignored", kTs);
  EXPECT_EQ(request.body, L"alias=a&b&password=5eb65d433a752f20d1da4eb86c784c8a&isremeber=1&domain=127.0.0.1:8080");
  EXPECT_EQ(request.sign, L"4064b812dbdfdd4bef6f5ed127e20933");
  EXPECT_EQ(request.headerLines[1],
            L"common:{\"comid\":\"1\",\"compvtkey\":\"b61f03e9d7a24c58902e6fa1d3c7b48e\",\"pid\":3,"
            L"\"ts\":1700000000000,\"sign\":\"4064b812dbdfdd4bef6f5ed127e20933\"}");
}

// A server-list request carries only pid and ts in its header, with no comid, compvtkey or sid.
TEST(SignedRequest, ServerListUsesItsOwnKeyAndNoCredentials) {
  const SignedRequest request = SignRequest(RequestKind::kServerList, {}, L"", kTs);
  EXPECT_EQ(request.body, L"");
  EXPECT_EQ(request.signedText, L"pid=3&ts=1700000000000&key=7d2c90a4e6f1385bc0a9e4d71f62b03a");
  EXPECT_EQ(request.sign, L"5ba0977786cac9b21a9fc85d3013e94a");
  EXPECT_EQ(request.headerLines[1],
            L"common:{\"pid\":3,\"ts\":1700000000000,\"sign\":\"5ba0977786cac9b21a9fc85d3013e94a\"}");
}

// The header's JSON escapes the quote, backslash and newline in the session id, so the header
// stays valid JSON.
TEST(SignedRequest, SessionIdCannotBreakTheHeaderJson) {
  const SignedRequest request = SignRequest(RequestKind::kSession, {}, L"a\"b\\c\nd", kTs);
  EXPECT_NE(request.headerLines[1].find(L"\"sid\":\"a\\\"b\\\\c\\u000ad\""), std::wstring::npos)
      << std::string(request.headerLines[1].begin(), request.headerLines[1].end());
  // The signature covers the session id as it is.
  EXPECT_NE(request.signedText.find(L"&sid=a\"b\\c\nd&"), std::wstring::npos);
}

// The timestamp must be a multiple of 1000, so its last three digits are zero.
TEST(SignedRequest, TimestampIsWholeSecondsInMilliseconds) {
  const int64_t ts = CurrentTimestamp();
  EXPECT_EQ(ts % 1000, 0);
  EXPECT_GT(ts, kTs);  // after November 2023
}

}  // namespace
}  // namespace cloud
