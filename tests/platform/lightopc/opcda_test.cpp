// opcda as a child process against the test server in this process.
#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <chrono>
#include <thread>

#include "platform/com/message_frame.h"
#include "platform/lightopc/client_connection.h"
#include "test_server.h"
#include "tests/support/child_process.h"

namespace {

using namespace opctest;
using test_support::ChildProcess;
using test_support::RunProgram;
using test_support::RunResult;

// Path of the opcda program under test, taken from the TAGWELL_BIN_DIR build definition; every
// test here runs it as a separate process.
const std::string kOpcda = std::string(TAGWELL_BIN_DIR) + "/opcda";

// All output checks here match a fragment, not a whole line: for example "written -7" matches
// "Plant.Line2.Level: written -7".
bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// m_env is declared before m_server, so the temporary folder and the XDG variables exist before
// the server is built. They are removed only after the server is destroyed, because members are
// destroyed in reverse order.
class OpcdaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // With the default context, Register makes the factory reachable both in-process and through
    // local activation. The child opcda process needs local activation to reach the server in this
    // process.
    ASSERT_EQ(m_server.Register(), S_OK);
    // Registers the ProgID, so both "--server TAGWELL.TEST.SERVER" and opcda's default server
    // lookup find kTestClsid.
    ASSERT_EQ(loServerRegister(&kTestClsid, kTestProgId, "Tagwell test server", "/dev/null", 0), 0);
    // Only Temp gets a value here. Every other tag stays unpublished, which is why the read case
    // expects Plant.Line2.Name to be bad with no time stamp.
    m_server.PublishR8(kTemp, 21.5);
  }

  // The tag's current value as text, read in-process.
  std::wstring ServerValue(loTagHandle handle) {
    // Uses a fresh in-process client, so the check does not depend on anything the child process
    // reports.
    IOPCClient* client = nullptr;
    CoCreateInstance(kTestClsid, nullptr, CLSCTX_INPROC_SERVER, IID_IOPCClient, reinterpret_cast<void**>(&client));
    if (client == nullptr) return L"<no client>";
    // Handles are 1-based and follow table order, so handle - 1 indexes TestTags().
    const wchar_t* name = TestTags()[handle - 1].name;
    std::vector<OpcItemResult> results;
    std::vector<OpcItemState> states;
    client->AddItems(1, &name, nullptr, &results);
    client->Read(OpcDataSource::kCache, 1, &results[0].serverHandle, &states);
    client->Release();
    // at(0) throws instead of reading past the end if Read returned no state.
    return ValueText(*states.at(0).value.get());
  }

  TempEnvironment m_env;
  TestServer m_server;
};

TEST_F(OpcdaTest, CommandsPrintPlainTextAndExitStatus) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::vector<std::string> out;  // parts of standard output
    std::string err;               // part of standard error
  };
  // From these cases, opcda exits 0 on success, 1 on usage or parse errors, 2 when the server is
  // not registered, 3 for an unknown item or path, and 4 when the server refuses a write.
  const Case cases[] = {
      {{"status"}, 0, {"Test OPC Server 3.2.1", "running", "Tags:         7"}, ""},
      {{"--server", kTestProgId, "browse"}, 0, {"Plant ", "(branch)", "Plant_State", "UI2", "read/write"}, ""},
      {{"browse", "Plant.Line1"}, 0, {"Plant.Line1.Temp", "R4", "Plant.Line1.Count", "I4    read\n"}, ""},
      {{"browse", "--flat"}, 0, {"Plant.Line2.Total", "UI8"}, ""},
      {{"browse", "Plant.Nowhere"}, 3, {}, "OPC_E_UNKNOWNPATH"},
      {{"read", "Plant.Line1.Temp", "Plant.Line2.Name"},
       0,
       {"Plant.Line1.Temp = 21.5  (R4, good, ", "Plant.Line2.Name = \"\"  (BSTR, bad, no time stamp)"},
       ""},
      {{"read", "Plant.Nope"}, 3, {}, "Plant.Nope: item is not in the server's namespace (OPC_E_UNKNOWNITEMID)"},
      {{"write", "Plant.Line2.Level", "42"}, 0, {"Plant.Line2.Level: written 42"}, ""},
      {{"write", "Plant.Line2.Level", "-7"}, 0, {"written -7"}, ""},
      {{"write", "Plant.Line2.Level", "500"}, 4, {}, "write refused: value out of range (OPC_E_RANGE)"},
      {{"write", "Plant.Line1.Count", "1"}, 4, {}, "OPC_E_BADRIGHTS"},
      {{"write", "Plant.Line2.Total", "abc"}, 1, {}, "\"abc\" is not a UI8 value"},
      {{"write", "Plant.Line2.Level", "40000"}, 1, {}, "DISP_E_OVERFLOW"},
      {{"write", "Plant.Nope", "1"}, 3, {}, "OPC_E_UNKNOWNITEMID"},
      {{"--server", "NO.SUCH", "status"}, 2, {}, "no OPC server \"NO.SUCH\" is registered"},
      {{"frobnicate"}, 1, {}, "unknown command frobnicate"},
      {{"write", "Plant.Line2.Level"}, 1, {}, "write needs an item and a value"},
      {{"watch", "Plant.Line1.Temp", "--rate", "0"}, 1, {}, "--rate needs"},
  };
  // The cases run in order against one server, so successful writes accumulate in its cache.
  for (const Case& c : cases) {
    std::string line;
    for (const std::string& a : c.args) line += a + " ";
    // Labels any failure with the command line, the arguments joined by spaces.
    SCOPED_TRACE(line);
    RunResult result = RunProgram(kOpcda, c.args);
    EXPECT_EQ(result.status, c.status) << result.out << result.err;
    for (const std::string& part : c.out) EXPECT_TRUE(Contains(result.out, part)) << result.out;
    if (!c.err.empty()) {
      EXPECT_TRUE(Contains(result.err, c.err)) << result.err;
    }
  }
  // Of the Level writes, 42 and -7 were accepted. 500 was refused by the driver because it is
  // above 100, and 40000 failed the conversion to VT_I2. That leaves -7.
  EXPECT_EQ(ServerValue(kLevel), L"-7") << "the last accepted write";
}

// Each case writes through the child process and then reads the stored value back in-process as
// text.
TEST_F(OpcdaTest, WriteParsesTextIntoTheItemsType) {
  struct Case {
    loTagHandle tag;
    const char* text;
    const wchar_t* stored;
  };
  // Running stores "true" as VARIANT_TRUE, which reads back as "-1". The UI8 maximum round-trips
  // unchanged. WriteTags stores Temp doubled, so 12.5 reads back as 25.
  const Case cases[] = {
      {kRunning, "true", L"-1"},
      {kRunning, "0", L"0"},
      {kName, "Grüße 状态", L"Grüße 状态"},
      {kTotal, "18446744073709551615", L"18446744073709551615"},
      {kTemp, "12.5", L"25"},  // this driver doubles what it stores itself
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Tag names are wide strings, so they are converted to UTF-8 for the command line.
    RunResult result = RunProgram(kOpcda, {"write", platform::com::WideToUtf8(TestTags()[c.tag - 1].name), c.text});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(ServerValue(c.tag), c.stored);
  }
  std::vector<SeenWrite> seen = m_server.seenWrites();
  ASSERT_FALSE(seen.empty());
  // The last write was the Temp case. VT_R4 shows that opcda converted the text to the item's
  // canonical type before sending it.
  EXPECT_EQ(seen.back().type, VT_R4) << "opcda sends the item's own type";
}

TEST_F(OpcdaTest, JsonOutputIsParseable) {
  RunResult read = RunProgram(kOpcda, {"--json", "read", "Plant.Line1.Temp"});
  ASSERT_EQ(read.status, 0) << read.err;
  platform::com::JsonPtr json(cJSON_Parse(read.out.c_str()));
  ASSERT_NE(json, nullptr) << read.out;
  const cJSON* item = cJSON_GetArrayItem(cJSON_GetObjectItem(json.get(), "items"), 0);
  EXPECT_STREQ(cJSON_GetObjectItem(item, "itemId")->valuestring, "Plant.Line1.Temp");
  EXPECT_EQ(cJSON_GetObjectItem(item, "vt")->valueint, VT_R4);
  EXPECT_EQ(cJSON_GetObjectItem(item, "value")->valuedouble, 21.5);
  // The quality is the one PublishR8 used by default in SetUp.
  EXPECT_EQ(cJSON_GetObjectItem(item, "quality")->valueint, 0xC0);

  RunResult status = RunProgram(kOpcda, {"--json", "status"});
  ASSERT_EQ(status.status, 0);
  json.reset(cJSON_Parse(status.out.c_str()));
  ASSERT_NE(json, nullptr) << status.out;
  EXPECT_EQ(cJSON_GetObjectItem(json.get(), "tagCount")->valueint, 7);

  RunResult browse = RunProgram(kOpcda, {"--json", "browse", "Plant.Line2"});
  ASSERT_EQ(browse.status, 0);
  json.reset(cJSON_Parse(browse.out.c_str()));
  ASSERT_NE(json, nullptr) << browse.out;
  // Plant.Line2 holds exactly three leaves (Level, Name, Total) and no sub-branches.
  EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItem(json.get(), "elements")), 3);

  // A refused write still prints a JSON object on standard output, carrying the HRESULT, and exits
  // with status 4.
  RunResult refused = RunProgram(kOpcda, {"--json", "write", "Plant.Line1.Count", "3"});
  EXPECT_EQ(refused.status, 4);
  json.reset(cJSON_Parse(refused.out.c_str()));
  ASSERT_NE(json, nullptr) << refused.out;
  // The number is read through valuedouble and cast back to HRESULT for the comparison.
  EXPECT_EQ(static_cast<HRESULT>(cJSON_GetObjectItem(json.get(), "hresult")->valuedouble), OPC_E_BADRIGHTS);
}

TEST_F(OpcdaTest, WatchPrintsEachChangeUntilTheCount) {
  // With --count 2, watch exits by itself after two change lines; the rate is 50 ms.
  ChildProcess watch(kOpcda, {"--json", "watch", "Plant.Line1.Temp", "--rate", "50", "--count", "2"});
  std::string first, second;
  // The second publish happens only after the first line arrives, so the value 30 cannot fold into
  // the initial delivery.
  ASSERT_TRUE(watch.ReadLine(&first)) << watch.errors();
  m_server.PublishR8(kTemp, 30.0);
  ASSERT_TRUE(watch.ReadLine(&second)) << watch.errors();
  EXPECT_EQ(watch.Wait(), 0) << watch.errors();
  platform::com::JsonPtr a(cJSON_Parse(first.c_str())), b(cJSON_Parse(second.c_str()));
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(cJSON_GetObjectItem(a.get(), "value")->valuedouble, 21.5);
  EXPECT_EQ(cJSON_GetObjectItem(b.get(), "value")->valuedouble, 30.0);
}

// No --count is given, so watch runs until the server ends the connection.
TEST_F(OpcdaTest, WatchEndsWhenTheServerShutsDown) {
  ChildProcess watch(kOpcda, {"watch", "Plant.Line1.Temp"});
  std::string line;
  ASSERT_TRUE(watch.ReadLine(&line)) << watch.errors();
  EXPECT_TRUE(Contains(line, "Plant.Line1.Temp = 21.5")) << line;
  // Shuts the service down for every client (no client is named). The reason text reappears in
  // opcda's error message, and opcda exits with status 2.
  loSetState(m_server.service(), nullptr, loOP_SHUTDOWN, 0, "going down");
  EXPECT_EQ(watch.Wait(), 2);
  EXPECT_TRUE(Contains(watch.errors(), "the server ended the connection: going down")) << watch.errors();
}

}  // namespace
