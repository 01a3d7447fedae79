// Activation from another process: the test server serves its class on the
// Unix socket; clients connect as real OPC clients (the remote client in this
// process, raw sockets, opc_test_server and opcda as child processes).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include "platform/com/call_context.h"
#include "platform/com/local_socket.h"
#include "platform/com/message_frame.h"
#include "platform/lightopc/client_connection.h"
#include "test_server.h"
#include "tests/support/child_process.h"
#include "tests/support/poll.h"

namespace {

using namespace opctest;
using platform::com::JsonPtr;
using test_support::ChildProcess;
using test_support::RunProgram;
using test_support::RunResult;

// Both programs are built into the tests' binary folder.
const std::string kTestServerProgram = std::string(TAGWELL_BIN_DIR) + "/opc_test_server";
const std::string kOpcda = std::string(TAGWELL_BIN_DIR) + "/opcda";

// Polls `condition` for up to five seconds: the server side of a closed
// connection finishes on its own thread.
bool Eventually(const std::function<bool()>& condition) {
  return test_support::PollUntil(condition, std::chrono::seconds(5));
}

// Each test starts with the test server's class registered and its ProgID written to the server
// registry. Clients then reach the server only through its Unix socket.
class LocalActivationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(m_server.Register(), S_OK);
    ASSERT_EQ(loServerRegister(&kTestClsid, kTestProgId, "Tagwell test server", "/dev/null", 0), 0);
  }

  IOPCClient* Connect() {
    IOPCClient* client = nullptr;
    std::string error;
    // On failure, the HRESULT's name and the connect's error text are printed.
    HRESULT hr = loClientConnectProgId("", &client, nullptr, &error);
    EXPECT_EQ(hr, S_OK) << platform::com::HResultText(hr) << " " << error;
    return client;
  }

  std::string socketPath() const { return platform::com::detail::SocketPath(m_env.runtimeDir() + "/opc", kTestClsid); }

  // Declared first, so the temporary folders exist before the server is built. Members are
  // destroyed in reverse order, so the folders outlive the server.
  TempEnvironment m_env;
  RecordingCallback m_callback;  // outlives the clients that hold it
  TestServer m_server;
};

TEST_F(LocalActivationTest, RemoteClientBrowsesReadsWritesAndSubscribes) {
  m_server.PublishR8(kTemp, 21.5);
  IOPCClient* client = Connect();
  ASSERT_NE(client, nullptr);
  // Connecting creates exactly one client object on the server.
  EXPECT_EQ(m_server.clientCount(), 1);

  OpcServerStatus status;
  ASSERT_EQ(client->GetStatus(&status), S_OK);
  EXPECT_EQ(status.vendorName, L"Test OPC Server");
  EXPECT_EQ(status.tagCount, TestTags().size());

  std::vector<OpcBrowseElement> elements;
  ASSERT_EQ(client->Browse(L"Plant", OpcBrowseKind::kBranches, &elements), S_OK);
  ASSERT_EQ(elements.size(), 2u);
  EXPECT_EQ(elements[1].itemId, L"Plant.Line2");
  EXPECT_EQ(client->Browse(L"Nowhere", OpcBrowseKind::kLeaves, &elements), OPC_E_UNKNOWNPATH);

  const wchar_t* names[] = {L"Plant.Line1.Temp", L"Plant.Line1.Count", L"Plant.Line2.Total", L"Plant.Gone"};
  std::vector<OpcItemResult> results;
  // S_FALSE means some items failed: Plant.Gone is unknown, while the other three get handles.
  ASSERT_EQ(client->AddItems(4, names, nullptr, &results), S_FALSE);
  EXPECT_EQ(results[2].canonicalType, VT_UI8);
  EXPECT_EQ(results[3].error, OPC_E_UNKNOWNITEMID);
  // Handles of the three items that were found; the unknown one is left out.
  OPCHANDLE handles[] = {results[0].serverHandle, results[1].serverHandle, results[2].serverHandle};

  std::vector<OpcItemState> states;
  // Only the first handle is read. The value was published as a double and comes back as the tag's
  // VT_R4 type.
  ASSERT_EQ(client->Read(OpcDataSource::kCache, 1, handles, &states), S_OK);
  EXPECT_EQ(states[0].value.get()->vt, VT_R4);
  EXPECT_EQ(states[0].value.get()->fltVal, 21.5f);
  EXPECT_EQ(states[0].quality, OPC_QUALITY_GOOD);

  // A 64-bit value survives the trip exactly; a read-only item is refused.
  platform::com::Variant values[2];
  values[0].get()->vt = VT_I4;
  values[0].get()->lVal = 9;
  values[1].get()->vt = VT_BSTR;
  values[1].get()->bstrVal = SysAllocString(L"18446744073709551615");
  // The I4 goes to Count at handles[1], which is refused as read-only. The string goes to Total at
  // handles[2] and is converted to the largest unsigned 64-bit value, which a double could not
  // hold exactly.
  VARIANT raw[] = {*values[0].get(), *values[1].get()};
  std::vector<HRESULT> errors;
  ASSERT_EQ(client->Write(2, handles + 1, raw, &errors), S_FALSE);
  EXPECT_EQ(errors[0], OPC_E_BADRIGHTS);
  EXPECT_EQ(errors[1], S_OK);
  ASSERT_EQ(client->Read(OpcDataSource::kCache, 1, handles + 2, &states), S_OK);
  EXPECT_EQ(states[0].value.get()->ullVal, 18446744073709551615ull);

  DWORD id = 0;
  // Subscribes Temp at 20 ms. The first callback delivers the current value.
  ASSERT_EQ(client->Subscribe(20, 1, handles, nullptr, &m_callback, &id, nullptr), S_OK);
  ASSERT_TRUE(m_callback.WaitForCalls(1));
  // Publishing the same value twice is a single change.
  m_server.PublishR8(kTemp, 22.5);
  m_server.PublishR8(kTemp, 22.5);
  ASSERT_TRUE(m_callback.WaitForCalls(2));
  // The 150 ms wait gives a duplicate delivery time to show up before the count is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  std::vector<RecordingCallback::Change> changes = m_callback.changes();
  ASSERT_EQ(changes.size(), 2u) << "one change, seen once";
  EXPECT_EQ(changes[1].value, L"22.5");
  EXPECT_EQ(changes[1].clientHandle, handles[0]);

  client->Release();
  // Closing the connection ends the client on the server, with its label
  // naming the user from the socket's peer credentials.
  ASSERT_TRUE(Eventually([&] { return m_server.clientCount() == 0; }));
  std::vector<std::wstring> labels = m_server.finishedLabels();
  ASSERT_EQ(labels.size(), 1u);
  // The label is '#1 ' plus the user name of the effective uid, taken from the socket's peer
  // credentials.
  EXPECT_EQ(labels[0], L"#1 " + platform::com::detail::UserNameOf(geteuid()));
}

TEST_F(LocalActivationTest, TwoClientsCountedAndOneLeaving) {
  IOPCClient* first = Connect();
  IOPCClient* second = Connect();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(m_server.clientCount(), 2);
  first->Release();
  // Release closes the connection. The server finishes the client on its own thread, hence the
  // polling.
  ASSERT_TRUE(Eventually([&] { return m_server.clientCount() == 1; }));
  ASSERT_EQ(m_server.finishedLabels().size(), 1u);
  EXPECT_EQ(m_server.finishedLabels()[0].substr(0, 3), L"#1 ");
  OpcServerStatus status;
  EXPECT_EQ(second->GetStatus(&status), S_OK) << "the other client is untouched";
  second->Release();
}

TEST_F(LocalActivationTest, ShutdownReachesTheRemoteClient) {
  IOPCClient* client = Connect();
  ASSERT_NE(client, nullptr);
  const wchar_t* name = L"Plant.Line1.Temp";
  std::vector<OpcItemResult> results;
  ASSERT_EQ(client->AddItems(1, &name, nullptr, &results), S_OK);
  DWORD id = 0;
  ASSERT_EQ(client->Subscribe(50, 1, &results[0].serverHandle, nullptr, &m_callback, &id, nullptr), S_OK);
  // A shutdown sends its reason to the subscribed client's callback and drops the client from the
  // server.
  ASSERT_EQ(loSetState(m_server.service(), nullptr, loOP_SHUTDOWN, 0, "maintenance"), 0);
  ASSERT_TRUE(Eventually([&] { return m_callback.shutdownReason() == L"maintenance"; }));
  OpcServerStatus status;
  // After the shutdown, calls on the old client report that it is disconnected.
  EXPECT_EQ(client->GetStatus(&status), RPC_E_DISCONNECTED);
  EXPECT_EQ(m_server.clientCount(), 0);
  client->Release();
}

// --- the socket itself ---------------------------------------------------

class RawConnection {
 public:
  // Connects without the client library, so a test can send any bytes it likes. A 10-second
  // receive timeout keeps a silent server from hanging the test.
  explicit RawConnection(const std::string& path) {
    m_fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address;
    platform::com::detail::MakeAddress(path, &address);
    // A failed connect leaves connected() false, which the tests assert before going on.
    m_connected = connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    timeval timeout{10, 0};
    setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }
  ~RawConnection() { close(m_fd); }
  bool connected() const { return m_connected; }
  int fd() const { return m_fd; }

  void SendBytes(const std::string& bytes) { ASSERT_TRUE(platform::com::WriteAll(m_fd, bytes)); }
  // A frame is a 4-byte big-endian length followed by the text. A 300-byte text gets the prefix
  // bytes 0, 0, 1, 44.
  static std::string Frame(const std::string& text) {
    uint32_t n = static_cast<uint32_t>(text.size());
    std::string frame = {char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
    return frame + text;
  }
  // The next message, or nullptr when the server closed the connection.
  JsonPtr Receive() {
    // Messages already buffered are decoded before any more bytes are read. A decoder error, end
    // of stream or the receive timeout all give nullptr.
    for (;;) {
      JsonPtr message;
      std::string error;
      platform::com::FrameDecoder::Status status = m_decoder.Next(&message, &error);
      if (status == platform::com::FrameDecoder::Status::kMessage) return message;
      if (status != platform::com::FrameDecoder::Status::kNeedMore) return nullptr;
      char buffer[4096];
      ssize_t n = recv(m_fd, buffer, sizeof buffer, 0);
      if (n <= 0) return nullptr;
      m_decoder.Feed(buffer, static_cast<size_t>(n));
    }
  }

 private:
  int m_fd;
  bool m_connected;
  platform::com::FrameDecoder m_decoder;
};

// Returns an empty string when the field is missing or is not a string.
std::string Text(const cJSON* message, const char* name) {
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(message, name);
  return cJSON_IsString(item) ? item->valuestring : "";
}
double Number(const cJSON* message, const char* name) {
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(message, name);
  // A missing or non-number field gives -1e300, a value no expected result equals.
  return cJSON_IsNumber(item) ? item->valuedouble : -1e300;
}

TEST_F(LocalActivationTest, MalformedMessagesAreAnsweredAndTheConnectionGoesOn) {
  RawConnection raw(socketPath());
  ASSERT_TRUE(raw.connected());
  // The server greets every connection with a hello carrying hresult 0 before any request.
  JsonPtr hello = raw.Receive();
  ASSERT_NE(hello, nullptr);
  EXPECT_EQ(Text(hello.get(), "type"), "hello");
  EXPECT_EQ(Number(hello.get(), "hresult"), 0);

  struct Case {
    const char* what;
    std::string text;
    const char* type;  // of the answer
    HRESULT hresult;
  };
  // Framing and JSON errors come back as type error with RPC_E_INVALID_DATA. Well-formed requests
  // with bad arguments get a reply carrying the request's HRESULT. The connection survives both
  // kinds, and 5000 opening brackets show that nesting depth is limited.
  const Case cases[] = {
      {"not JSON", "not json at all", "error", RPC_E_INVALID_DATA},
      {"JSON but no object", "[1,2,3]", "error", RPC_E_INVALID_DATA},
      {"object then garbage", "{}xyz", "error", RPC_E_INVALID_DATA},
      {"no type", R"({"id":1,"method":"status"})", "error", RPC_E_INVALID_DATA},
      {"text id", R"({"type":"request","id":"1","method":"status"})", "error", RPC_E_INVALID_DATA},
      {"fractional id", R"({"type":"request","id":1.5,"method":"status"})", "error", RPC_E_INVALID_DATA},
      {"params not an object", R"({"type":"request","id":2,"method":"status","params":[]})", "error",
       RPC_E_INVALID_DATA},
      {"unknown method", R"({"type":"request","id":3,"method":"format_disk"})", "reply", DISP_E_UNKNOWNNAME},
      {"handles not an array", R"({"type":"request","id":4,"method":"read","params":{"handles":"x"}})", "reply",
       E_INVALIDARG},
      {"negative handle", R"({"type":"request","id":5,"method":"read","params":{"handles":[-1]}})", "reply",
       E_INVALIDARG},
      {"value of the wrong kind",
       R"({"type":"request","id":6,"method":"write","params":{"handles":[1],"values":[{"vt":4,"value":"abc"}]}})",
       "reply", E_INVALIDARG},
      {"unsupported variant type",
       R"({"type":"request","id":7,"method":"write","params":{"handles":[1],"values":[{"vt":8204,"value":1}]}})",
       "reply", DISP_E_BADVARTYPE},
      {"I2 out of range",
       R"({"type":"request","id":8,"method":"write","params":{"handles":[1],"values":[{"vt":2,"value":40000}]}})",
       "reply", E_INVALIDARG},
      {"deep nesting", std::string(5000, '['), "error", RPC_E_INVALID_DATA},
      {"valid request", R"({"type":"request","id":9,"method":"status"})", "reply", S_OK},
  };
  // Cases share one connection, so each answer also shows that the previous case left the stream
  // in step.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    raw.SendBytes(RawConnection::Frame(c.text));
    JsonPtr answer = raw.Receive();
    ASSERT_NE(answer, nullptr) << "the server must answer, not hang up";
    EXPECT_EQ(Text(answer.get(), "type"), c.type);
    EXPECT_EQ(Number(answer.get(), "hresult"), c.hresult);
  }

  // A request split at every byte still arrives whole.
  std::string frame = RawConnection::Frame(R"({"type":"request","id":10,"method":"status"})");
  // The frame is sent one byte at a time, so the decoder must put it back together from many
  // reads.
  for (char byte : frame) raw.SendBytes(std::string(1, byte));
  JsonPtr reply = raw.Receive();
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(Number(reply.get(), "id"), 10);
  EXPECT_EQ(Number(reply.get(), "hresult"), S_OK);
}

TEST_F(LocalActivationTest, OversizedAndTruncatedMessagesEndOnlyTheirConnection) {
  // One length prefix far over the limit and one of zero. Each gets an error and then a closed
  // connection, because the start of the next frame cannot be known.
  for (const std::string& bad : {std::string("\xFF\xFF\xFF\xFF", 4), std::string("\0\0\0\0", 4)}) {
    RawConnection raw(socketPath());
    ASSERT_NE(raw.Receive(), nullptr);
    raw.SendBytes(bad);
    JsonPtr answer = raw.Receive();
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(Text(answer.get(), "type"), "error");
    EXPECT_EQ(Number(answer.get(), "hresult"), RPC_E_INVALID_DATA);
    EXPECT_EQ(raw.Receive(), nullptr) << "the stream cannot be resynchronised: closed";
  }
  {
    RawConnection raw(socketPath());
    ASSERT_NE(raw.Receive(), nullptr);
    // Only 20 bytes of a frame are sent before the connection closes at the end of the scope.
    raw.SendBytes(RawConnection::Frame(R"({"type":"request","id":1,"method":"status"})").substr(0, 20));
  }  // closed in the middle of a message
  ASSERT_TRUE(Eventually([&] { return m_server.clientCount() == 0; }));
  // Each of the three raw connections counted as a client, and each one's end finished it.
  EXPECT_EQ(m_server.finishedLabels().size(), 3u);
  // The server goes on serving.
  IOPCClient* client = Connect();
  ASSERT_NE(client, nullptr);
  OpcServerStatus status;
  EXPECT_EQ(client->GetStatus(&status), S_OK);
  client->Release();
}

TEST_F(LocalActivationTest, ReplyTooLargeForOneMessageIsAnsweredWithAnError) {
  RawConnection raw(socketPath());
  ASSERT_NE(raw.Receive(), nullptr);
  // A small request whose reply (one state per handle) exceeds the frame limit.
  std::string handles;
  // 200,000 zero handles make a request of about 400 KB whose reply exceeds the frame limit. The
  // reply keeps id 7 and carries E_OUTOFMEMORY.
  for (int i = 0; i < 200000; ++i) handles += i == 0 ? "0" : ",0";
  raw.SendBytes(
      RawConnection::Frame(R"({"type":"request","id":7,"method":"read","params":{"handles":[)" + handles + "]}}"));
  JsonPtr reply = raw.Receive();
  ASSERT_NE(reply, nullptr) << "the caller must get an answer";
  EXPECT_EQ(Text(reply.get(), "type"), "reply");
  EXPECT_EQ(Number(reply.get(), "id"), 7);
  EXPECT_EQ(Number(reply.get(), "hresult"), E_OUTOFMEMORY);
  raw.SendBytes(RawConnection::Frame(R"({"type":"request","id":8,"method":"status"})"));
  reply = raw.Receive();
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(Number(reply.get(), "hresult"), S_OK) << "the connection goes on";
}

TEST_F(LocalActivationTest, LargeDeliveriesArriveWhole) {
  // One item subscribed many times: the first delivery carries every state.
  // 20,000 fill the socket's buffer many times over; 200,000 are more than
  // one message can hold.
  for (int count : {20000, 200000}) {
    SCOPED_TRACE(count);
    RawConnection raw(socketPath());
    ASSERT_NE(raw.Receive(), nullptr);
    raw.SendBytes(RawConnection::Frame(
        R"({"type":"request","id":1,"method":"addItems","params":{"items":[{"itemId":"Plant.Line1.Temp"}]}})"));
    ASSERT_NE(raw.Receive(), nullptr);
    std::string handles;
    // The same handle 1 is repeated count times, at a rate of 1000 ms.
    for (int i = 0; i < count; ++i) handles += i == 0 ? "1" : ",1";
    raw.SendBytes(RawConnection::Frame(
        R"({"type":"request","id":2,"method":"subscribe","params":{"rate":1000,"handles":[)" + handles + "]}}"));
    int received = 0;
    bool replied = false;
    // The reply and the datachange events may come in any order. Items are counted across events
    // because a large delivery is split into several messages.
    while (received < count || !replied) {
      JsonPtr message = raw.Receive();
      ASSERT_NE(message, nullptr) << received << " states arrived";
      if (Text(message.get(), "type") == "reply") {
        EXPECT_EQ(Number(message.get(), "hresult"), S_OK);
        replied = true;
      } else if (Text(message.get(), "event") == "datachange") {
        received += cJSON_GetArraySize(cJSON_GetObjectItemCaseSensitive(message.get(), "items"));
      }
    }
    EXPECT_EQ(received, count);
  }
}

TEST_F(LocalActivationTest, ClientThatStopsReadingIsDroppedNotWaitedFor) {
  RawConnection raw(socketPath());
  ASSERT_NE(raw.Receive(), nullptr);
  raw.SendBytes(RawConnection::Frame(
      R"({"type":"request","id":1,"method":"addItems","params":{"items":[{"itemId":"Plant.Line2.Name"}]}})"));
  ASSERT_NE(raw.Receive(), nullptr);
  raw.SendBytes(
      RawConnection::Frame(R"({"type":"request","id":2,"method":"subscribe","params":{"rate":10,"handles":[1]}})"));
  // From here on the client reads nothing; big changes fill its socket.
  IOPCClient* other = Connect();
  ASSERT_NE(other, nullptr);
  std::wstring big(60000, L'x');
  // Publishes up to 400 changes of 60,000 wide characters each, every 15 ms, stopping once the
  // server is down to one client.
  for (int i = 0; i < 400 && m_server.clientCount() == 2; ++i) {
    // Changing the first character each round makes every publish a real change that must be
    // delivered.
    big[0] = static_cast<wchar_t>(L'a' + i % 26);
    platform::com::Variant value;
    value.get()->vt = VT_BSTR;
    value.get()->bstrVal = SysAllocStringLen(big.data(), static_cast<unsigned>(big.size()));
    m_server.Publish(kName, *value.get());
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
  }
  EXPECT_TRUE(Eventually([&] { return m_server.clientCount() == 1; })) << "the silent client was dropped";
  OpcServerStatus status;
  EXPECT_EQ(other->GetStatus(&status), S_OK) << "the other client is served as before";
  other->Release();
}

// The "namespace" event as every connected client gets it, in its exact form.
TEST_F(LocalActivationTest, NamespaceChangesReachEveryConnectedClient) {
  // Two raw connections, so the test can check the exact event text each one receives.
  RawConnection a(socketPath()), b(socketPath());
  for (RawConnection* raw : {&a, &b}) {
    ASSERT_NE(raw->Receive(), nullptr);
    // A status round trip per connection shows both are fully set up before the changes are made.
    raw->SendBytes(RawConnection::Frame(R"({"type":"request","id":1,"method":"status"})"));
    ASSERT_NE(raw->Receive(), nullptr);
  }
  platform::com::Variant value;
  value.get()->vt = VT_I4;
  loTagId added = 0;
  // One tag is added, one renamed and one deleted, so each kind of change shows up in the events.
  ASSERT_EQ(loAddRealTag_aW(m_server.service(), &added, 50, L"Plant.Line3.Added", 0, OPC_READABLE, value.get(), 0, 1),
            0);
  ASSERT_EQ(lo_rename_tag(m_server.service(), m_server.tagId(kCount), L"Plant.Line1.Counter"), 0);
  ASSERT_EQ(lo_del_cfg(m_server.service(), m_server.tagId(kLevel)), 0);
  for (RawConnection* raw : {&a, &b}) {
    // The changes may come in one event or several; together they are these.
    std::string added, removed, renamed;
    // Loops until all three kinds have been seen on this connection.
    while (added.empty() || removed.empty() || renamed.empty()) {
      JsonPtr event = raw->Receive();
      ASSERT_NE(event, nullptr);
      ASSERT_EQ(Text(event.get(), "type"), "event");
      ASSERT_EQ(Text(event.get(), "event"), "namespace");
      const auto print = [&](const char* name) {
        char* text = cJSON_PrintUnformatted(cJSON_GetObjectItemCaseSensitive(event.get(), name));
        std::string result = text != nullptr ? text : "missing";
        cJSON_free(text);
        // An empty array counts as not yet seen, so a later event can still fill that kind.
        return result == "[]" ? std::string() : result;
      };
      if (added.empty()) added = print("added");
      if (removed.empty()) removed = print("removed");
      if (renamed.empty()) renamed = print("renamed");
    }
    EXPECT_EQ(added, R"(["Plant.Line3.Added"])");
    EXPECT_EQ(removed, R"(["Plant.Line2.Level"])");
    EXPECT_EQ(renamed, R"([{"from":"Plant.Line1.Count","to":"Plant.Line1.Counter"}])");
  }
}

// Resident memory of this process (which runs the server), in bytes.
size_t ResidentBytes() {
  // Reads the VmRSS line, which is in KiB. Returns 0 if the file cannot be opened or has no such
  // line.
  FILE* status = std::fopen("/proc/self/status", "r");
  if (status == nullptr) return 0;
  char line[256];
  size_t kib = 0;
  while (std::fgets(line, sizeof line, status) != nullptr) {
    if (std::sscanf(line, "VmRSS: %zu kB", &kib) == 1) break;
  }
  std::fclose(status);
  return kib * 1024;
}

// Sends what the server takes; it may close the connection part way.
void SendAsMuchAsTaken(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL makes a server that closes part way give an error return instead of a SIGPIPE
    // that would kill the test.
    const ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

TEST_F(LocalActivationTest, OversizedRequestsAreRefusedWithinTheMemoryBudget) {
  // Under the frame limit but with more values than the budget: refused
  // unparsed, and the connection goes on.
  std::string values = "0";
  while (values.size() < 700000) values += ",0";
  {
    // About 350,000 handle values fit in 700,000 characters, under the frame limit but over the
    // value budget.
    RawConnection raw(socketPath());
    ASSERT_NE(raw.Receive(), nullptr);
    raw.SendBytes(
        RawConnection::Frame(R"({"type":"request","id":1,"method":"read","params":{"handles":[)" + values + "]}}"));
    JsonPtr error = raw.Receive();
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(Text(error.get(), "type"), "error");
    EXPECT_EQ(Number(error.get(), "hresult"), RPC_E_INVALID_DATA);
    // The error text says the request holds more than the allowed number of values.
    EXPECT_NE(Text(error.get(), "error").find("more than"), std::string::npos) << Text(error.get(), "error");
    raw.SendBytes(RawConnection::Frame(R"({"type":"request","id":2,"method":"status"})"));
    JsonPtr reply = raw.Receive();
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(Number(reply.get(), "hresult"), S_OK);
  }
  // 16 MiB of "[0,0,...": refused by its length, and the connection closed;
  // the server never holds the frame.
  std::string huge = "[0";
  while (huge.size() < (16u << 20) - 2) huge += ",0";
  // The text is just under 16 MiB, so with the 4-byte prefix the frame is over the limit.
  huge += "]";
  const std::string frame = RawConnection::Frame(huge);
  // Resident memory is measured around the send. Growth under 4 MiB shows the server never
  // buffered the frame.
  const size_t before = ResidentBytes();
  RawConnection raw(socketPath());
  ASSERT_NE(raw.Receive(), nullptr);
  SendAsMuchAsTaken(raw.fd(), frame);
  JsonPtr error = raw.Receive();
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(Number(error.get(), "hresult"), RPC_E_INVALID_DATA);
  EXPECT_EQ(raw.Receive(), nullptr) << "the connection is closed";
  const size_t after = ResidentBytes();
  EXPECT_LT(after, before + (4u << 20)) << "the server grew by " << (after - before) << " bytes";
}

// A server started with OPC_FIRST_REQUEST_MS and OPC_MAX_REQUEST_BYTES set
// uses them: an idle connection is closed after the first, a longer request
// is refused.
TEST_F(LocalActivationTest, ServerLimitsComeFromTheEnvironment) {
  // The server reads its limits from the environment when it registers. It is therefore
  // re-registered with the variables set, and they are unset at once so no later test sees them.
  m_server.Revoke();
  setenv("OPC_FIRST_REQUEST_MS", "300", 1);
  setenv("OPC_MAX_REQUEST_BYTES", "4096", 1);
  const HRESULT registered = m_server.Register();
  unsetenv("OPC_FIRST_REQUEST_MS");
  unsetenv("OPC_MAX_REQUEST_BYTES");
  ASSERT_EQ(registered, S_OK);

  RawConnection idle(socketPath());
  ASSERT_NE(idle.Receive(), nullptr);
  const auto start = std::chrono::steady_clock::now();
  // With no request within 300 ms, the idle connection closes well before five seconds.
  EXPECT_EQ(idle.Receive(), nullptr) << "closed without a request";
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

  RawConnection busy(socketPath());
  ASSERT_NE(busy.Receive(), nullptr);
  busy.SendBytes(RawConnection::Frame(R"({"type":"request","id":1,"method":"status"})"));
  ASSERT_NE(busy.Receive(), nullptr);
  // The first-request limit applies only before a first request, so the busy connection still
  // works after 500 ms.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  busy.SendBytes(RawConnection::Frame(R"({"type":"request","id":2,"method":"status"})"));
  JsonPtr reply = busy.Receive();
  ASSERT_NE(reply, nullptr) << "a connection that asked in time stays";
  EXPECT_EQ(Number(reply.get(), "hresult"), S_OK);
  // This frame is over 4096 bytes. It is refused with an error naming the allowed range, and the
  // connection is closed.
  busy.SendBytes(RawConnection::Frame(R"({"type":"request","id":3,"method":"status","params":{"pad":")" +
                                      std::string(5000, 'x') + "\"}}"));
  JsonPtr error = busy.Receive();
  ASSERT_NE(error, nullptr);
  EXPECT_NE(Text(error.get(), "error").find("outside 1..4096"), std::string::npos) << Text(error.get(), "error");
  EXPECT_EQ(busy.Receive(), nullptr);
}

TEST_F(LocalActivationTest, IdleConnectionsDoNotLockOutARealClient) {
  std::vector<std::unique_ptr<RawConnection>> idle;
  // 300 connections that never send a request must not keep a real client out.
  for (int i = 0; i < 300; ++i) {
    idle.push_back(std::make_unique<RawConnection>(socketPath()));
    ASSERT_TRUE(idle.back()->connected());
  }
  IOPCClient* client = Connect();
  ASSERT_NE(client, nullptr);
  OpcServerStatus status;
  EXPECT_EQ(client->GetStatus(&status), S_OK);
  client->Release();
}

TEST_F(LocalActivationTest, ClientOfAnotherUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to start a process as another user";
  // The registry must be readable to the other user; the socket folder stays private.
  chmod(m_env.path().c_str(), 0711);
  // The data folders and the registry file are opened up, but the runtime folder is left private.
  chmod((m_env.path() + "/data").c_str(), 0755);
  chmod((m_env.path() + "/data/opc").c_str(), 0755);
  chmod((m_env.path() + "/data/opc/servers.ini").c_str(), 0644);

  // The build folder may lie where "nobody" cannot enter (a clone under
  // /root): that user runs a copy from the test's own folder.
  const std::string opcdaCopy = m_env.path() + "/opcda";
  std::filesystem::copy_file(kOpcda, opcdaCopy, std::filesystem::copy_options::overwrite_existing);
  chmod(opcdaCopy.c_str(), 0755);

  // RunProgram's last argument runs opcda as uid and gid 65534. With the runtime folder private,
  // it cannot reach the socket: exit 2 and E_ACCESSDENIED.
  RunResult blocked = RunProgram(opcdaCopy, {"status"}, true);
  EXPECT_EQ(blocked.status, 2) << blocked.err;
  EXPECT_NE(blocked.err.find("E_ACCESSDENIED"), std::string::npos) << blocked.err;

  // Even with the folder and socket opened up, each side checks the other's
  // user: the client will not talk to a server of another user, and the
  // server makes no object for a client of another user.
  chmod(m_env.runtimeDir().c_str(), 0711);
  // The runtime folders and the socket are now open to everyone, so only the uid checks on each
  // side can refuse.
  chmod((m_env.runtimeDir() + "/opc").c_str(), 0711);
  chmod(socketPath().c_str(), 0666);
  RunResult refused = RunProgram(opcdaCopy, {"status"}, true);
  EXPECT_EQ(refused.status, 2) << refused.err;
  // The client compares the server's uid with its own and refuses.
  EXPECT_NE(refused.err.find("the server runs as uid 0, not as this user"), std::string::npos) << refused.err;
  // No label was finished, so the server never created a client object.
  EXPECT_EQ(m_server.finishedLabels().size(), 0u) << "no client object was made for it";

  // The same program run as the test's own user succeeds with exit 0.
  RunResult same = RunProgram(kOpcda, {"status"});
  EXPECT_EQ(same.status, 0) << same.err;
}

TEST_F(LocalActivationTest, SecondServerProcessIsRefusedAndAStaleSocketReplaced) {
  // A second server process for a class that is already registered fails with CO_E_OBJISREG on
  // stdout and exits with 2.
  RunResult second = RunProgram(kTestServerProgram, {});
  EXPECT_EQ(second.status, 2);
  EXPECT_NE(second.out.find("register failed: CO_E_OBJISREG"), std::string::npos) << second.out;

  // A server process that crashes leaves its socket behind.
  m_server.Revoke();
  {
    // The child prints ready once it has registered. SIGKILL then stops it without cleanup, so its
    // socket file stays.
    ChildProcess crashed(kTestServerProgram, {});
    std::string line;
    ASSERT_TRUE(crashed.ReadLine(&line)) << crashed.errors();
    ASSERT_EQ(line, "ready");
    crashed.Kill(SIGKILL);
    crashed.Wait();
  }
  struct stat info;
  // The stale socket file is still there after the crash.
  ASSERT_EQ(stat(socketPath().c_str(), &info), 0) << "the stale socket is there";
  // Registering again must replace the stale socket rather than fail.
  ASSERT_EQ(m_server.Register(), S_OK);
  ASSERT_EQ(stat(socketPath().c_str(), &info), 0);
  // The new socket is readable and writable by its owner only.
  EXPECT_EQ(info.st_mode & 0777, 0600u) << "a fresh socket, for the user only";
  IOPCClient* client = Connect();
  ASSERT_NE(client, nullptr);
  OpcServerStatus status;
  EXPECT_EQ(client->GetStatus(&status), S_OK);
  client->Release();
}

TEST_F(LocalActivationTest, NoServerRunningIsReportedClearly) {
  m_server.Revoke();
  IOPCClient* client = nullptr;
  std::string error;
  // The ProgID is in the registry but no server is running, so the error text says the server is
  // not running.
  EXPECT_EQ(loClientConnectProgId(kTestProgId, &client, nullptr, &error), REGDB_E_CLASSNOTREG);
  EXPECT_NE(error.find("not running"), std::string::npos) << error;
  // An unknown ProgID also gives REGDB_E_CLASSNOTREG, and client stays null.
  EXPECT_EQ(loClientConnectProgId("NO.SUCH.SERVER", &client, nullptr, &error), REGDB_E_CLASSNOTREG);
  EXPECT_EQ(client, nullptr);
}

}  // namespace
