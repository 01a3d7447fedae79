// The message layer of local connections: framing and the JSON forms of
// values and times.
#include "platform/com/message_frame.h"

#include <gtest/gtest.h>

#include "platform/com/variant_json.h"

namespace {

using platform::com::FrameDecoder;
using platform::com::JsonPtr;

// Builds one wire frame: a four-byte big-endian length of the payload, then the payload bytes. For
// "{}" the head is the bytes 0, 0, 0, 2.
std::string Frame(const std::string& text) {
  uint32_t n = static_cast<uint32_t>(text.size());
  return std::string{char(n >> 24), char(n >> 16), char(n >> 8), char(n)} + text;
}

TEST(FrameDecoder, MessagesSplitAtEveryByteArriveWhole) {
  // The middle frame is well framed but not JSON, and "ü" takes two UTF-8 bytes, so some cuts fall
  // inside a character.
  const std::string stream = Frame(R"({"a":1})") + Frame("garbage") + Frame(R"({"b":"ü"})");
  // cut runs up to and including stream.size(), so feeding everything in the first part and
  // everything in the second part are both tried, as is every cut inside a length head.
  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    SCOPED_TRACE(cut);
    FrameDecoder decoder;
    std::vector<std::string> seen;
    // Next is drained after each Feed until kNeedMore, so a frame completed by the second part is
    // only seen after that Feed.
    for (const std::string& part : {stream.substr(0, cut), stream.substr(cut)}) {
      decoder.Feed(part.data(), part.size());
      for (;;) {
        JsonPtr message;
        std::string error;
        FrameDecoder::Status status = decoder.Next(&message, &error);
        if (status == FrameDecoder::Status::kNeedMore) break;
        // The first member name of each decoded object identifies it. Any status other than
        // kMessage or kNeedMore is recorded as malformed, so a bad payload must not stop the
        // frames after it from arriving.
        seen.push_back(status == FrameDecoder::Status::kMessage ? message->child->string : "malformed");
      }
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "malformed", "b"}));
    // A pending() of zero shows every fed byte was consumed, with none left buffered.
    EXPECT_EQ(decoder.pending(), 0u);
  }
}

TEST(FrameDecoder, OversizedOrEmptyLengthBreaksTheStream) {
  // A zero length and lengths above kMaxMessageBytes are refused from the four-byte head alone,
  // before any payload arrives.
  for (uint32_t length : {0u, platform::com::kMaxMessageBytes + 1, 0xFFFFFFFFu}) {
    FrameDecoder decoder;
    std::string head{char(length >> 24), char(length >> 16), char(length >> 8), char(length)};
    decoder.Feed(head.data(), head.size());
    JsonPtr message;
    std::string error;
    EXPECT_EQ(decoder.Next(&message, &error), FrameDecoder::Status::kOversized);
    std::string more = Frame("{}");
    decoder.Feed(more.data(), more.size());
    // A valid frame fed after the error is still reported as oversized: once a length is rejected,
    // the decoder does not look for the next frame boundary.
    EXPECT_EQ(decoder.Next(&message, &error), FrameDecoder::Status::kOversized) << "no resynchronisation";
  }
}

TEST(FrameDecoder, EncodedFrameDecodesToTheSameMessage) {
  JsonPtr message(cJSON_Parse(R"({"type":"request","id":7,"method":"read","params":{"handles":[1,2]}})"));
  std::string frame = platform::com::EncodeFrame(message.get());
  FrameDecoder decoder;
  decoder.Feed(frame.data(), frame.size());
  JsonPtr back;
  std::string error;
  ASSERT_EQ(decoder.Next(&back, &error), FrameDecoder::Status::kMessage);
  // EncodeFrame and the decoder must agree, so the decoded tree compares equal to the original,
  // with member names compared case-sensitively.
  EXPECT_TRUE(cJSON_Compare(message.get(), back.get(), true));
  platform::com::RequestView request;
  const cJSON* id;
  // The decoded message must still parse as a request: ParseRequest fills the view, points id at
  // the id member, and explains any refusal in error.
  ASSERT_TRUE(platform::com::ParseRequest(back.get(), &request, &id, &error)) << error;
  EXPECT_STREQ(request.method, "read");
}

TEST(VariantJson, ValuesRoundTripAndBadOnesAreRefused) {
  struct Case {
    const char* json;
    HRESULT expected;
    const char* back;  // the re-encoded form, when accepted
  };
  // Both vt and value are required. The 64-bit integer types carry their value as a decimal string
  // and refuse a JSON number. Out-of-range values and fractions for an integer type give
  // E_INVALIDARG, and NaN is accepted only as the exact text "NaN".
  const Case cases[] = {
      {R"({"vt":0,"value":null})", S_OK, R"({"vt":0,"value":null})"},
      {R"({"vt":2,"value":-32768})", S_OK, R"({"vt":2,"value":-32768})"},
      {R"({"vt":2,"value":32768})", E_INVALIDARG, nullptr},
      {R"({"vt":3,"value":1.5})", E_INVALIDARG, nullptr},
      {R"({"vt":19,"value":4294967295})", S_OK, R"({"vt":19,"value":4294967295})"},
      {R"({"vt":20,"value":"-9223372036854775808"})", S_OK, R"({"vt":20,"value":"-9223372036854775808"})"},
      {R"({"vt":21,"value":"18446744073709551616"})", E_INVALIDARG, nullptr},
      {R"({"vt":21,"value":12})", E_INVALIDARG, nullptr},
      {R"({"vt":4,"value":12.5})", S_OK, R"({"vt":4,"value":12.5})"},
      {R"({"vt":4,"value":1e39})", E_INVALIDARG, nullptr},
      {R"({"vt":5,"value":"NaN"})", S_OK, R"({"vt":5,"value":"NaN"})"},
      {R"({"vt":5,"value":"nan"})", E_INVALIDARG, nullptr},
      {R"({"vt":11,"value":true})", S_OK, R"({"vt":11,"value":true})"},
      {R"({"vt":11,"value":1})", E_INVALIDARG, nullptr},
      {R"({"vt":8,"value":"状态"})", S_OK, R"({"vt":8,"value":"状态"})"},
      {R"({"vt":8})", E_INVALIDARG, nullptr},
      {R"({"vt":17,"value":1})", DISP_E_BADVARTYPE, nullptr},
      {R"({"vt":-1,"value":1})", E_INVALIDARG, nullptr},
      {R"({"value":1})", E_INVALIDARG, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    JsonPtr json(cJSON_Parse(c.json));
    ASSERT_NE(json, nullptr);
    platform::com::Variant value;
    std::string error;
    EXPECT_EQ(platform::com::VariantFromJson(json.get(), value.get(), &error), c.expected) << error;
    // Only accepted cases are re-encoded, and the printed text is compared exactly, so member
    // order and number formatting are part of the contract.
    if (c.back != nullptr) {
      JsonPtr out(cJSON_CreateObject());
      platform::com::AddVariantToJson(out.get(), *value.get());
      char* text = cJSON_PrintUnformatted(out.get());
      EXPECT_STREQ(text, c.back);
      // cJSON_PrintUnformatted allocates the text, which must be released with cJSON_free.
      cJSON_free(text);
    }
  }
}

TEST(VariantJson, TimesKeep100NanosecondsAndRefuseMalformedText) {
  FILETIME zero{0, 0};
  // A zero FILETIME is the FILETIME epoch, printed with seven fraction digits, one per
  // 100-nanosecond tick.
  EXPECT_EQ(platform::com::FileTimeToText(zero), "1601-01-01T00:00:00.0000000Z");
  // Ticks are 100 ns each, 10^7 per second. So 17658432001234567 ticks after the Unix epoch is
  // 1765843200 whole seconds plus 1234567 ticks, which shows as the fraction .1234567.
  const FILETIME some = platform::com::TicksToFileTime(platform::com::kUnixEpochTicks + 17658432001234567ull);
  std::string text = platform::com::FileTimeToText(some);
  EXPECT_EQ(text, "2025-12-16T00:00:00.1234567Z");
  FILETIME back;
  ASSERT_TRUE(platform::com::FileTimeFromText(text.c_str(), &back));
  EXPECT_EQ(platform::com::FileTimeToTicks(back), platform::com::FileTimeToTicks(some));
  // The fraction is optional on input: text without it parses to zero ticks at the epoch.
  ASSERT_TRUE(platform::com::FileTimeFromText("1601-01-01T00:00:00Z", &back));
  EXPECT_EQ(platform::com::FileTimeToTicks(back), 0u);
  // Refused inputs: empty text, a date alone, no trailing Z, month 13, eight fraction digits, a
  // non-digit in the fraction, a year before the FILETIME epoch, and a space instead of T.
  for (const char* bad :
       {"", "2025-12-16", "2025-12-16T00:00:00", "2025-13-16T00:00:00Z", "2025-12-16T00:00:00.12345678Z",
        "2025-12-16T00:00:00.1x3Z", "1500-01-01T00:00:00Z", "2025-12-16 00:00:00Z"}) {
    EXPECT_FALSE(platform::com::FileTimeFromText(bad, &back)) << bad;
  }
}

}  // namespace
