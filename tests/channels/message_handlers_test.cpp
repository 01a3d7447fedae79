/*
 * Drives HandleChannelMessage with JSON text for each channel and checks, through FakeSession's
 * recorded calls, which kind, catalogue pointer and point records reach PushChanges. It also
 * checks ReceivedText, which trims incoming bytes to one JSON object and repairs bad UTF-8.
 */
#include "channels/message_handlers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>

#include "tests/channels/fake_session.h"

namespace {

using channels::Channel;

// Reads the first eight bytes of rawValue as an int64; memcpy avoids alignment and aliasing
// trouble with the byte array.
int64_t Raw(const MPInfo& point) {
  int64_t raw;
  std::memcpy(&raw, point.rawValue, sizeof raw);
  return raw;
}

// Each test gets a fresh FakeSession, so running starts true and the call list starts empty.
class MessageHandlers : public ::testing::Test {
 protected:
  // The tests read RecordedCalls right after Handle without WaitForCalls, so they rely on the
  // handler calling PushChanges before it returns.
  void Handle(Channel channel, const std::string& text) { channels::HandleChannelMessage(m_session, channel, text); }
  std::vector<channels_test::WriteDataCall> RecordedCalls() { return m_session.Calls(); }

  channels_test::FakeSession m_session;
};

// Messages that must not reach WriteData at all.
TEST_F(MessageHandlers, DroppedMessagesReachNothing) {
  // Covers a missing required field in any list element, a list that is absent or not an array,
  // truncated JSON, ADU text without operType or result, and box status lacking boxId or state.
  struct Case {
    Channel channel;
    const char* text;
  } cases[] = {
      // the second element lacks addrType: not even the first is handed on
      {Channel::COV,
       R"({"result":{"list":[{"monitorId":1,"value":"1","state":1,"dataId":104,"digitCount":"5,0","addrType":1},)"
       R"({"monitorId":2,"value":"2","state":1,"dataId":104,"digitCount":"5,0"}]}})"},
      {Channel::COV, R"({"list":[]})"},
      {Channel::COV, R"({"result":{"list":{}}})"},
      {Channel::COV, R"({"result":{"list":[{"monitorId":1,)"},
      {Channel::COV, ""},
      {Channel::ADU, R"({"result":{"list":[{"monitorId":1}]}})"},
      {Channel::ADU, R"({"operType":3,"result":{"list":[{"monitorId":1},{"id":2}]}})"},
      {Channel::ADU, R"({"operType":2,"result":{"list":[{"monitorId":1,"monitorName":"a","dataId":104,)"
                     R"("digitCount":"5,0","addrType":1}]}})"},
      {Channel::ADU, R"({"operType":1})"},
      {Channel::BOXSTATUS, R"({"boxId":7})"},
      {Channel::BOXSTATUS, R"({"state":1})"},
      {Channel::BOXSTATUS, "not json"},
  };
  for (const Case& c : cases) {
    Handle(c.channel, c.text);
    EXPECT_TRUE(RecordedCalls().empty()) << c.text;
    // Clearing after each case keeps one case's stray call from failing the next case's check.
    m_session.ClearCalls();
  }
}

// Keys match regardless of case ("MONITORID", "Value"), ids and states may be strings or numbers,
// and all three points arrive in one kind-0 call.
TEST_F(MessageHandlers, ValueChangeBecomesKindZeroWithoutCatalogue) {
  Handle(Channel::COV, R"({"result":{"list":[)"
                       R"({"monitorId":"12","value":"","state":1,"dataId":105,"digitCount":"5,0","addrType":1},)"
                       R"({"MONITORID":5,"Value":"-3.14","state":"2","dataId":104,"digitCount":"5,2","addrType":3},)"
                       R"({"monitorId":9,"value":"温度","state":0,"dataId":1000,"digitCount":7,"addrType":1}]}})");
  const auto calls = RecordedCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].kind, 0);
  EXPECT_EQ(calls[0].catalogue, nullptr);
  ASSERT_EQ(calls[0].points.size(), 3u);
  const MPInfo& empty = calls[0].points.at(12);
  EXPECT_EQ(empty.monitorId, 12);
  EXPECT_EQ(Raw(empty), 0);  // an empty value is taken as "0"
  EXPECT_EQ(empty.dataId, 105);
  const MPInfo& scaled = calls[0].points.at(5);
  // Value -3.14 with digitCount "5,2" is scaled by 10^2 to -314, and for dataId 104 it sits in the
  // low 16 bits, so only those are compared as int16.
  EXPECT_EQ(static_cast<int16_t>(Raw(scaled) & 0xFFFF), -314);
  EXPECT_EQ(scaled.state, 2);
  EXPECT_EQ(scaled.intDigits, 5);
  EXPECT_EQ(scaled.fracDigits, 2);
  EXPECT_EQ(scaled.addrType, 3);
  // A dataId 1000 point keeps its value as text in strValue and leaves rawValue zero.
  const MPInfo& text = calls[0].points.at(9);
  EXPECT_EQ(FixedText(text.strValue), L"温度");
  EXPECT_EQ(Raw(text), 0);
  EXPECT_EQ(text.intDigits, 0);  // a digit count that is not text reads as 0,0
}

// 99999999999 exceeds int32, so it becomes 2147483647; -99999999999 becomes -2147483648.
TEST_F(MessageHandlers, DigitCountsOutOfRangeAreClamped) {
  Handle(Channel::COV, R"({"result":{"list":[{"monitorId":1,"value":"5","state":1,"dataId":104,)"
                       R"("digitCount":"99999999999,-99999999999","addrType":1}]}})");
  const auto calls = RecordedCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].points.at(1).intDigits, std::numeric_limits<int32_t>::max());
  EXPECT_EQ(calls[0].points.at(1).fracDigits, std::numeric_limits<int32_t>::min());
}

// Every ADU operation, known or not, is handed on with the session's own catalogue pointer.
TEST_F(MessageHandlers, ConfigurationChangesCarryTheCatalogue) {
  const std::string added =
      R"({"result":{"list":[{"monitorId":31,"monitorName":"Pump","groupName":"Hall","dataId":204,"groupId":4,)"
      R"("digitCount":"6,1","addrType":1,"roleType":2}]}})";
  // substr(1) drops the leading brace of `added`, so the result is one object:
  // {"operType":1,"device_id":77,"result":...}.
  Handle(Channel::ADU, R"({"operType":1,"device_id":77,)" + added.substr(1));
  Handle(Channel::ADU, R"({"operType":1,)" + added.substr(1));
  Handle(Channel::ADU, R"({"operType":2,"result":{"list":[{"monitorId":32,"monitorName":"Fan","dataId":104,)"
                       R"("digitCount":"3,0","addrType":1,"roleType":1}]}})");
  Handle(Channel::ADU, R"({"operType":3,"result":{"list":[{"monitorId":41},{"monitorId":42},{"monitorId":43}]}})");
  Handle(Channel::ADU, R"({"operType":9,"result":{"list":[{"monitorId":50}]}})");

  const auto calls = RecordedCalls();
  ASSERT_EQ(calls.size(), 5u);
  for (const auto& call : calls) EXPECT_EQ(call.catalogue, &m_session.catalogue);

  EXPECT_EQ(calls[0].kind, 1);
  const MPInfo& withBox = calls[0].points.at(31);
  EXPECT_EQ(withBox.boxId, 77);
  EXPECT_EQ(withBox.groupId, 4);
  EXPECT_EQ(FixedText(withBox.groupName), L"Hall");
  EXPECT_EQ(FixedText(withBox.monitorName), L"Pump");
  EXPECT_EQ(withBox.dataId, 204);
  EXPECT_EQ(withBox.intDigits, 6);
  EXPECT_EQ(withBox.fracDigits, 1);
  EXPECT_EQ(withBox.roleType, 2);
  // Without device_id the points get boxId 0.
  EXPECT_EQ(calls[1].points.at(31).boxId, 0);  // no device_id

  EXPECT_EQ(calls[2].kind, 2);
  EXPECT_EQ(FixedText(calls[2].points.at(32).monitorName), L"Fan");
  EXPECT_EQ(calls[2].points.at(32).groupId, 0);

  EXPECT_EQ(calls[3].kind, 3);
  ASSERT_EQ(calls[3].points.size(), 3u);
  for (int32_t id : {41, 42, 43}) {
    // A zero-initialised MPInfo with only monitorId set, compared byte for byte, proves a delete
    // record carries nothing else, padding included.
    MPInfo onlyId{};
    onlyId.monitorId = id;
    EXPECT_EQ(std::memcmp(&calls[3].points.at(id), &onlyId, sizeof(MPInfo)), 0) << id;
  }

  EXPECT_EQ(calls[4].kind, 9);  // unknown operation: empty set, still handed on
  EXPECT_TRUE(calls[4].points.empty());
}

// A box status becomes kind 4 with no catalogue; the record is keyed by the box id and uses dataId
// 100, and state 1 shows up both in state and in the first raw byte.
TEST_F(MessageHandlers, BoxStateBecomesOneRecordKeyedByTheBox) {
  Handle(Channel::BOXSTATUS, R"({"boxId":"7","state":1})");
  const auto calls = RecordedCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].kind, 4);
  EXPECT_EQ(calls[0].catalogue, nullptr);
  ASSERT_EQ(calls[0].points.size(), 1u);
  MPInfo expected{};
  expected.monitorId = 7;
  expected.dataId = 100;
  expected.state = 1;
  expected.rawValue[0] = 1;
  EXPECT_EQ(std::memcmp(&calls[0].points.at(7), &expected, sizeof(MPInfo)), 0);
}

// ReceivedText keeps the text only up to the end of the first complete object, returns "" when no
// object starts, and replaces each invalid byte with U+FFFD (EF BF BD).
TEST(ReceivedText, DropsTrailingTextAndMalformedUtf8) {
  using namespace std::string_literals;
  struct Case {
    std::string bytes;
    std::string expected;
  } cases[] = {
      {R"({"a":{"b":1}} trailing)", R"({"a":{"b":1}})"},
      {"{}\r\n\0x}"s, "{}"},  // a zero byte ends the text
      {"no brace", ""},
      {"", ""},
      {"{\"v\":\"\xE6\xB8\xA9\"}", "{\"v\":\"\xE6\xB8\xA9\"}"},  // valid UTF-8 unchanged
      // a stray continuation byte and an invalid lead byte become U+FFFD each
      {"{\"v\":\"\x80x\xFF\"}", "{\"v\":\"\xEF\xBF\xBDx\xEF\xBF\xBD\"}"},
  };
  for (const Case& c : cases) EXPECT_EQ(channels::ReceivedText(c.bytes), c.expected) << c.bytes;
}

}  // namespace
