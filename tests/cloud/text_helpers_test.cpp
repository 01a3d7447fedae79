// Md5Hex, the UTF-8 conversions and SplitHttpUrl.
#include "cloud/md5_hex.h"

#include <gtest/gtest.h>

#include <string>

#include "cloud/http_url.h"
#include "cloud/text_codec.h"

namespace cloud {
namespace {

// Digests computed with md5sum over the UTF-8 bytes.
TEST(Md5Hex, KnownAnswers) {
  // Each digest is compared as lower-case hex wide text, and the empty input covers a zero-length
  // message.
  EXPECT_EQ(Md5Hex(L""), L"d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(Md5Hex(L"abc"), L"900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(Md5Hex(L"secret"), L"5eb65d433a752f20d1da4eb86c784c8a");
  // Two non-ASCII characters, so the digest has to be taken over their multi-byte UTF-8 form, not
  // over the wide characters.
  EXPECT_EQ(Md5Hex(L"\u6e29\u5ea6"), L"c9bf0b889af97ed6328981992a0ff32e");
}

TEST(TextCodec, RoundTripsEveryPlane) {
  // One character for each UTF-8 length: one, two, three and four bytes, the last one outside the
  // 16-bit range.
  const std::wstring text = L"a\u00e9\u6e29\U0001F600z";
  const std::string bytes = ToUtf8(text);
  EXPECT_EQ(bytes, "a\xc3\xa9\xe6\xb8\xa9\xf0\x9f\x98\x80z");
  std::wstring back;
  ASSERT_TRUE(FromUtf8(bytes.c_str(), back));
  EXPECT_EQ(back, text);
}

TEST(TextCodec, NullInputFailsAndMalformedBytesAreReplaced) {
  std::wstring text = L"old";
  // A null input also empties the output, so a caller cannot mistake a stale value for a result.
  EXPECT_FALSE(FromUtf8(nullptr, text));
  EXPECT_TRUE(text.empty());

  struct Case {
    const char* bytes;
    std::wstring expected;
  };
  // Every malformed case still returns true, and each bad byte becomes one U+FFFD; the two-byte
  // truncated sequence therefore gives two replacements and the three-byte surrogate gives three.
  const Case cases[] = {
      {"a\xff"
       "b",
       L"a\uFFFDb"},                            // byte that starts nothing
      {"\xe6\xb8", L"\uFFFD\uFFFD"},            // truncated sequence
      {"\xc0\xaf", L"\uFFFD\uFFFD"},            // overlong "/"
      {"\xed\xa0\x80", L"\uFFFD\uFFFD\uFFFD"},  // UTF-16 surrogate
      {"", L""},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(FromUtf8(c.bytes, text));
    EXPECT_EQ(text, c.expected) << c.bytes;
  }
  // Wide text that is no code point is sent as U+FFFD, never as raw bytes.
  EXPECT_EQ(ToUtf8(std::wstring(1, static_cast<wchar_t>(0xD800))), "\xef\xbf\xbd");
  // 0x110000 is one past the last Unicode code point, so it is replaced just like the lone
  // surrogate above.
  EXPECT_EQ(ToUtf8(std::wstring(1, static_cast<wchar_t>(0x110000))), "\xef\xbf\xbd");
}

TEST(SplitHttpUrl, Table) {
  struct Case {
    const wchar_t* url;
    bool ok;
    const wchar_t* host;
    int port;
    const wchar_t* path;
  };
  // Only lower-case http with a non-empty host is accepted; the port must lie in 1 to 65535 and
  // defaults to 80, brackets are stripped from IPv6 hosts, and the path keeps its leading slash
  // and its query.
  const Case cases[] = {
      {L"http://example.test", true, L"example.test", 80, L""},
      {L"http://example.test:8080", true, L"example.test", 8080, L""},
      {L"http://example.test:8080/", true, L"example.test", 8080, L"/"},
      {L"http://example.test/a/b?c=1", true, L"example.test", 80, L"/a/b?c=1"},
      {L"http://10.0.0.1:81/x", true, L"10.0.0.1", 81, L"/x"},
      {L"http://[::1]:9000/p", true, L"::1", 9000, L"/p"},
      {L"http://[::1]", true, L"::1", 80, L""},
      {L"http://h/p:1", true, L"h", 80, L"/p:1"},  // a colon in the path is not a port
      {L"http://", false, L"", 0, L""},
      {L"https://example.test", false, L"", 0, L""},
      {L"HTTP://example.test", false, L"", 0, L""},
      {L"ftp://example.test", false, L"", 0, L""},
      {L"http://[::1", false, L"", 0, L""},
      {L"http://[", false, L"", 0, L""},
      {L"http://[::1]x", false, L"", 0, L""},
      {L"http://h:/p", false, L"", 0, L""},
      {L"http://h:", false, L"", 0, L""},
      {L"http://h:0", false, L"", 0, L""},
      {L"http://h:65536", false, L"", 0, L""},
      {L"http://h:99999999999999999999", false, L"", 0, L""},
      {L"http://h:-1", false, L"", 0, L""},
      {L"http://:8080/x", false, L"", 0, L""},  // no host
      {L"http:///x", false, L"", 0, L""},
      {L"http://[]:80", false, L"", 0, L""},
  };
  for (const Case& c : cases) {
    std::wstring host;
    std::wstring path;
    // -7 is only a sentinel; outputs are compared only when the split was both expected to succeed
    // and reported success.
    int port = -7;
    const bool ok = SplitHttpUrl(c.url, host, port, path);
    EXPECT_EQ(ok, c.ok) << std::string(c.url, c.url + std::wcslen(c.url));
    if (ok && c.ok) {
      EXPECT_EQ(host, c.host);
      EXPECT_EQ(port, c.port);
      EXPECT_EQ(path, c.path);
    }
  }
}

}  // namespace
}  // namespace cloud
