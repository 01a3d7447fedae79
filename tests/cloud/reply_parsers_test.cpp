// Reading the platform's replies from their bytes: envelope, keys, integer
// and text rules, limits of the fixed fields.
#include "cloud/reply_parsers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "cloud/call_result.h"

namespace cloud {
namespace {

// Each reply goes through the boxes, groups and server-list parsers, so all three must agree on
// the envelope rules the table lists. Keys match in any case and text after the closing brace is
// ignored. A code given as a string or a fraction counts as not 200. A 200 reply without a usable
// result array is malformed.
TEST(ReplyParsers, EnvelopeTable) {
  struct Case {
    const char* reply;
    int expected;
  };
  const Case cases[] = {
      {R"({"code":200,"result":{"list":[]}})", CALL_OK},
      {R"({"CODE":200,"Result":{"LIST":[]}})", CALL_OK},  // keys are case-insensitive
      {R"({"code":200,"result":{"list":[]}} trailing text)", CALL_OK},
      {"", CALL_MALFORMED},
      {"<html><body>500</body></html>", CALL_MALFORMED},
      {R"({"result":{"list":[]}})", CALL_MALFORMED},
      {R"({"code":"200","result":{"list":[]}})", CALL_CODE_NOT_200},
      {R"({"code":200.5,"result":{"list":[]}})", CALL_CODE_NOT_200},
      {R"({"code":401})", CALL_CODE_NOT_200},
      {R"({"code":200})", CALL_MALFORMED},
      {R"({"code":200,"result":{}})", CALL_MALFORMED},
      {R"({"code":200,"result":{"list":{"a":1}}})", CALL_MALFORMED},  // a list must be an array
      {R"([{"code":200}])", CALL_MALFORMED},
  };
  for (const Case& c : cases) {
    BoxInfoList catalogue;
    EXPECT_EQ(ParseBoxesReply(c.reply, catalogue), c.expected) << c.reply;
    BoxInfo box;
    EXPECT_EQ(ParseGroupsReply(c.reply, box), c.expected) << c.reply;
    EXPECT_EQ(ParseServerListReply(c.reply), c.expected) << c.reply;
  }
}

// sid and utype start at marker values so the test can see that rejected replies leave them
// untouched.
TEST(ReplyParsers, LoginKeysAndTypes) {
  std::wstring sid = L"old";
  int32_t utype = 9;
  // Without a result object the reply is malformed even though its code is not 200; with one, the
  // code check decides.
  EXPECT_EQ(ParseLoginReply(R"({"code":401,"msg":"no"})", sid, utype), CALL_MALFORMED);
  EXPECT_EQ(ParseLoginReply(R"({"code":401,"result":{"sid":"s","utype":1}})", sid, utype), CALL_CODE_NOT_200);
  EXPECT_EQ(ParseLoginReply(R"({"code":200,"result":{"sid":"s"}})", sid, utype), CALL_MALFORMED);
  EXPECT_EQ(sid, L"old");
  EXPECT_EQ(utype, 9);
  EXPECT_EQ(ParseLoginReply(R"({"code":200,"result":{"sid":"ab\u00e9","utype":"2"}})", sid, utype), CALL_OK);
  EXPECT_EQ(sid, L"ab\u00e9");
  EXPECT_EQ(utype, 2);
  // A sid that is not a string comes out empty. utype follows atoi-style rules, so leading blanks
  // are skipped and trailing letters ignored.
  EXPECT_EQ(ParseLoginReply(R"({"code":200,"result":{"sid":17,"utype":" 3x"}})", sid, utype), CALL_OK);
  EXPECT_EQ(sid, L"");  // not a string
  EXPECT_EQ(utype, 3);  // "atoi" rules
  // One character past kMaxSidChars makes the reply malformed.
  const std::string longSid(kMaxSidChars + 1, 's');
  EXPECT_EQ(ParseLoginReply(R"({"code":200,"result":{"sid":")" + longSid + R"(","utype":1}})", sid, utype),
            CALL_MALFORMED);
  EXPECT_EQ(sid, L"");
}

// Five entries, of which the fourth lacks roleType. Parsing stops there with CALL_MALFORMED after
// counting three entries, and the fifth is never read.
TEST(ReplyParsers, ConfigEntries) {
  MPGroupInfo group;
  int counted = 0;
  const std::string longName(300, 'n');
  const std::string page = R"({"code":200,"result":{"cfgList":[
      {"monitorId":"12","monitorName":")" +
                           longName + R"(","dataId":104,"digitCount":"5,2","addrType":1,"roleType":2},
      {"monitorId":13,"monitorName":7,"dataId":"206","digitCount":52,"addrType":"0","roleType":1},
      {"monitorId":12,"monitorName":"again","dataId":100,"digitCount":"1,1","addrType":1,"roleType":1},
      {"monitorId":14,"monitorName":"x","dataId":105,"digitCount":"x,3","addrType":1},
      {"monitorId":15,"monitorName":"never read","dataId":105,"digitCount":"1,1","addrType":1,"roleType":1}]}})";
  EXPECT_EQ(ParseConfigPage(page, group, counted), CALL_MALFORMED);
  EXPECT_EQ(counted, 3);
  ASSERT_EQ(group.points.size(), 2u);
  // Id 12 was given as the text "12" and still keys the map.
  const MPInfo& first = group.points.at(12);
  EXPECT_EQ(FixedText(first.monitorName), std::wstring(255, L'n'));  // cut to the field
  EXPECT_EQ(first.dataId, 104);                                      // the repeated id kept its first record
  EXPECT_EQ(first.intDigits, 5);
  EXPECT_EQ(first.fracDigits, 2);
  const MPInfo& second = group.points.at(13);
  EXPECT_EQ(FixedText(second.monitorName), L"");  // not a string
  EXPECT_EQ(second.dataId, 206);
  EXPECT_EQ(second.intDigits, 0);  // digitCount a number, not a text
  EXPECT_EQ(second.fracDigits, 0);
  // addrType given as the text "0" reads as 0.
  EXPECT_EQ(second.addrType, 0);
}

// digitCount follows sscanf-like rules. Leading blanks are skipped, a blank before the comma stops
// reading after the first number, and a non-number yields zeros. Overflow clamps to the int32
// maximum.
TEST(ReplyParsers, DigitCountLikeScanf) {
  struct Case {
    const wchar_t* text;
    int32_t intDigits;
    int32_t fracDigits;
  };
  const Case cases[] = {{L"5,2", 5, 2}, {L" 7, 3", 7, 3},   {L"5 ,2", 5, 0}, {L"x,3", 0, 0},
                        {L"4", 4, 0},   {L"-1,-2", -1, -2}, {L"", 0, 0},     {L"99999999999,1", 2147483647, 1}};
  for (const Case& c : cases) {
    int32_t a = 0;
    int32_t b = 0;
    ParseDigitCount(c.text, a, b);
    // The first character's code labels a failing case, since the wide text is not streamed
    // directly.
    EXPECT_EQ(a, c.intDigits) << static_cast<int>(c.text[0]);
    EXPECT_EQ(b, c.fracDigits) << static_cast<int>(c.text[0]);
  }
}

// Three known points with different dataIds, and two fraction digits for point 3. The checks below
// show how each one stores its value text.
TEST(ReplyParsers, ValueEntries) {
  MPGroupInfo group;
  for (int32_t id : {1, 2, 3}) {
    MPInfo& point = group.points[id];
    point = MPInfo{};
    point.monitorId = id;
  }
  group.points[1].dataId = 105;
  group.points[2].dataId = 1000;
  group.points[3].dataId = 104;
  group.points[3].fracDigits = 2;
  // Point 1's raw buffer is prefilled with 0xAA so the test can see that an empty value writes
  // only the low two bytes.
  std::memset(group.points[1].rawValue, 0xAA, 8);

  const std::string longText(300, 't');
  const std::string page = R"({"code":200,"result":{"list":[
      {"monitorId":1,"value":"","state":1},
      {"monitorId":2,"value":")" +
                           longText + R"(","state":"2"},
      {"monitorId":99,"value":"5","state":1},
      {"monitorId":3,"value":"-3.14","state":1}]}})";
  int counted = 0;
  EXPECT_EQ(ParseValuePage(page, group, counted), CALL_OK);
  EXPECT_EQ(counted, 4);  // the unknown id counts for paging
  EXPECT_EQ(group.points.size(), 3u);
  EXPECT_EQ(group.points[1].rawValue[0], 0);  // empty text stored as 0 (low 16 bits)
  EXPECT_EQ(group.points[1].rawValue[1], 0);
  EXPECT_EQ(group.points[1].rawValue[2], 0xAA);
  EXPECT_EQ(group.points[2].state, 2);
  // The 300-character value for point 2 is cut to 259 characters in strValue.
  EXPECT_EQ(FixedText(group.points[2].strValue), std::wstring(259, L't'));
  int16_t scaled;
  std::memcpy(&scaled, group.points[3].rawValue, 2);
  // With fracDigits 2, "-3.14" is stored scaled by 100, as the 16-bit value -314.
  EXPECT_EQ(scaled, -314);
}

// What the former reader accepted beyond strict JSON, and how each text came
// out, holds for the simdjson reader too.
TEST(ReplyParsers, LeniencyOfTheFormerReaderKept) {
  // Builds a one-entry config page with the given monitor name, followed by `after` placed outside
  // the final closing brace.
  const auto page = [](const std::string& name, const std::string& after = "") {
    return R"({"code":200,"result":{"cfgList":[{"monitorId":1,"monitorName":")" + name +
           R"(","dataId":104,"digitCount":"5,2","addrType":1,"roleType":2}]}})" + after;
  };
  struct Case {
    std::string reply;
    int expected;
    std::wstring name;
  };
  const Case cases[] = {
      {page("plain"), CALL_OK, L"plain"},
      {page("x", R"( trailing "unclosed)"), CALL_OK, L"x"},
      {page("x", "}]garbage"), CALL_OK, L"x"},
      {page("x") + std::string(1, '\0') + "{{{", CALL_OK, L"x"},
      {"\xEF\xBB\xBF" + page("bom"), CALL_OK, L"bom"},
      {page("tab\there"), CALL_OK, L"tab\there"},        // a raw control character inside a text
      {"\x01" + page("ctl") + "\x02", CALL_OK, L"ctl"},  // control bytes count as blanks
      {page("a\xFF"
            "b"),
       CALL_OK, L"a\uFFFDb"},                          // malformed UTF-8
      {page("a\xE6\x97"), CALL_OK, L"a\uFFFD\uFFFD"},  // cut short
      {page("\\u00e9 \\ud83d\\ude00 \\\"q\\\""), CALL_OK, L"\u00e9 \U0001F600 \"q\""},
      {page("\\ud800"), CALL_MALFORMED, L""},          // a lone surrogate
      {page("x").substr(0, 60), CALL_MALFORMED, L""},  // cut off
      {R"({"code":200,"result":{"cfgList":[{"monitorId":1,"monitorName":"first","MONITORNAME":"second",)"
       R"("dataId":104,"digitCount":"5,2","addrType":1,"roleType":2}]}})",
       CALL_OK, L"first"},  // the first member matching in any letter case
  };
  // Only successful cases check the single stored point's name; failing cases need only return the
  // right code.
  for (const Case& c : cases) {
    MPGroupInfo group;
    int counted = 0;
    EXPECT_EQ(ParseConfigPage(c.reply, group, counted), c.expected) << c.reply;
    if (c.expected != CALL_OK) continue;
    ASSERT_EQ(group.points.size(), 1u) << c.reply;
    EXPECT_EQ(FixedText(group.points.at(1).monitorName), c.name) << c.reply;
  }
}

}  // namespace
}  // namespace cloud
