// The real libtagdepot.so serving a catalogue to real OPC clients: clients
// connected from this process over the local socket, and `opcda` run as a
// child process.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "platform/com/variant.h"
#include "platform/lightopc/client_connection.h"
#include "platform/lightopc/opc_client.h"
#include "tests/support/child_process.h"
#include "tests/support/poll.h"
#include "tests/support/tagdepot_host.h"
#include "tests/support/temp_dir.h"

namespace tagdepot_test {
namespace {

using namespace std::chrono_literals;

// Program id under which the served library is found: every in-process connection and every
// `opcda` run in these tests names it.
constexpr char kProgId[] = "ZARNO.TAGDEPOT.DLL";
// Suffix the server appends to a box's name to form that box's state item, as in L"B1" + kState;
// the tests below build those item ids with it.
const std::wstring kState = L"_\u72B6\u6001";

// Waits for a condition that the server reaches within a few update cycles;
// the bound only keeps a broken server from hanging the test.
bool Eventually(const std::function<bool()>& condition) {
  // Returns false when the 10 s run out first; callers wrap it in EXPECT or ASSERT, so a server
  // that never gets there fails the test instead of hanging it.
  return test_support::PollUntil(condition, 10s, 5ms);
}

// Reads the first eight bytes of a point's raw value as one integer, copied with memcpy, so the
// tests can mask out just the width of the tag's type.
uint64_t RawOf(const MPInfo& point) {
  uint64_t bits = 0;
  std::memcpy(&bits, point.rawValue, sizeof bits);
  return bits;
}

// Returns a copy of the point with its raw value and state replaced; the rest of the record, such
// as name, type and box, stays as it was catalogued.
MPInfo WithRaw(MPInfo point, uint64_t bits, int32_t state = 1) {
  std::memcpy(point.rawValue, &bits, sizeof bits);
  point.state = state;
  return point;
}

// Puts the float's 32 bits in the low half and zeros in the high half, e.g. 12.5f gives
// 0x41480000. Writes to the F32 tag are therefore compared under the mask 0xFFFFFFFF.
uint64_t FloatBits(float value) {
  uint32_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

// All 64 bits of the double, e.g. 2.25 gives 0x4002000000000000, for the F64 tag whose writes are
// compared unmasked.
uint64_t DoubleBits(double value) {
  uint64_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

// What the host's write callback received, and a gate that can hold it.
struct WriteRecorder {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<MPInfoMap> calls;
  bool holding = false;  // while true, the callback waits (a blocked host)
  // Set by the callback when a write arrives. ABlockedHostDelaysOnlyTheWritingClient clears it
  // before writing, so waiting on it sees that write and not an earlier one.
  bool entered = false;

  // Installed with SetCallBack as a plain function pointer, so it reaches its state through
  // Instance(). It records a copy of the points, signals arrival, then blocks while holding is
  // set. Returning 0 is what makes the client's write succeed; RefusingCallback returns -1 and the
  // write fails.
  static int Callback(MPInfoMap* points) {
    WriteRecorder& self = Instance();
    std::unique_lock<std::mutex> guard(self.lock);
    self.calls.push_back(*points);
    self.entered = true;
    self.changed.notify_all();
    // wait() lets go of the lock while it blocks, so release() can clear holding; the predicate
    // keeps a spurious wakeup from ending the hold.
    self.changed.wait(guard, [&] { return !self.holding; });
    return 0;
  }
  // A function-local static is built once, even when several threads ask for it, and lives across
  // all tests. That is why tests call takeCalls() first to drop calls left from earlier writes.
  static WriteRecorder& Instance() {
    static WriteRecorder recorder;
    return recorder;
  }
  std::vector<MPInfoMap> takeCalls() {
    std::lock_guard<std::mutex> guard(lock);
    // Hands back every call since the last take and leaves the list empty, so each check sees only
    // the writes made after the previous take.
    return std::exchange(calls, {});
  }
  void release() {
    std::lock_guard<std::mutex> guard(lock);
    holding = false;
    changed.notify_all();
  }
};

// A connected client; released (connection closed) on destruction.
struct Client {
  IOPCClient* client = nullptr;
  Client() = default;
  // Steals the pointer and nulls the source, so a moved-from Client releases nothing. Clients can
  // then sit in a vector without a connection being released twice.
  Client(Client&& other) noexcept : client(std::exchange(other.client, nullptr)) {}
  ~Client() { reset(); }
  void reset() {
    if (client != nullptr) client->Release();
    client = nullptr;
  }
  // Gives the tests direct access to the IOPCClient methods (Write, Subscribe, GetStatus), while
  // add, handle, read and items wrap the common calls.
  IOPCClient* operator->() const { return client; }

  // The wide strings in names must outlive AddItems, since ids holds only their c_str() pointers;
  // they do, because names is the caller's argument.
  std::vector<OpcItemResult> add(const std::vector<std::wstring>& names, VARTYPE requested = VT_EMPTY) {
    std::vector<const wchar_t*> ids;
    for (const auto& name : names) ids.push_back(name.c_str());
    // The same requested type goes with every name. VT_EMPTY asks for each item's canonical type,
    // which EveryDataTypeAsItsVariant checks against canonicalType.
    std::vector<VARTYPE> types(names.size(), requested);
    std::vector<OpcItemResult> results;
    client->AddItems(static_cast<unsigned>(ids.size()), ids.data(), types.data(), &results);
    return results;
  }
  // Adds one item and checks it was accepted. On an empty result it reports E_FAIL and returns
  // handle 0 rather than indexing past the end.
  OPCHANDLE handle(const std::wstring& name) {
    const auto results = add({name});
    EXPECT_EQ(results.size(), 1u);
    EXPECT_EQ(results.empty() ? E_FAIL : results[0].error, S_OK) << platform::com::WideToUtf8(name);
    return results.empty() ? 0 : results[0].serverHandle;
  }
  OpcItemState read(OPCHANDLE handle) {
    std::vector<OpcItemState> states;
    // Reads from the server's cache, which changes only when the update thread publishes. A read
    // just after a push may therefore still show the old value, hence ReadPublished and
    // Eventually.
    client->Read(OpcDataSource::kCache, 1, &handle, &states);
    return states.empty() ? OpcItemState{} : states[0];
  }
  std::set<std::wstring> items() {
    std::vector<OpcBrowseElement> elements;
    // A flat browse from the empty root lists every leaf item id, with points and box state items
    // alike.
    client->Browse(L"", OpcBrowseKind::kFlat, &elements);
    std::set<std::wstring> ids;
    for (const auto& e : elements) ids.insert(e.itemId);
    return ids;
  }
};

// Collects a subscription's changes.
class ChangeSink final : public platform::com::Uncounted<IOPCDataCallback> {
 public:
  // Answers for IUnknown and IOPCDataCallback with this object; the sink is a stack object, so it
  // must outlive its subscription, which each test ends with Unsubscribe.
  HRESULT QueryInterface(REFIID iid, void** out) override {
    return platform::com::QueryInterfaceFrom({{IID_IUnknown, this}, {IID_IOPCDataCallback, this}}, iid, out);
  }
  // Called on the client's callback thread, so the states are appended under the lock that
  // sawValue also takes.
  HRESULT OnDataChange(DWORD, unsigned count, const OPCHANDLE*, const OpcItemState* states) override {
    std::lock_guard<std::mutex> guard(m_lock);
    for (unsigned i = 0; i < count; ++i) m_states.push_back(states[i]);
    return S_OK;
  }
  HRESULT OnShutdown(const wchar_t*) override {
    // Atomic because this is set on the callback thread and read by the test thread without the
    // lock.
    m_shutdown = true;
    return S_OK;
  }
  // Scans every change received so far, so a match found once stays found; the order of arrival is
  // not checked.
  bool sawValue(const std::function<bool(const VARIANT&)>& match) {
    std::lock_guard<std::mutex> guard(m_lock);
    for (const auto& state : m_states) {
      if (match(*state.value.get())) return true;
    }
    return false;
  }
  bool shutdown() const { return m_shutdown; }

 private:
  std::mutex m_lock;
  std::vector<OpcItemState> m_states;
  std::atomic<bool> m_shutdown{false};
};

// Each test gets a fresh temp folder, a freshly loaded library and the same catalogue, started as
// a server. Connecting, pushing and reading then go through the helpers below.
class Served : public ::testing::Test {
 protected:
  // The order is fixed: load the library, install the write callback, describe the catalogue, hand
  // it over with InitData, then StartServer. Every step must return 0, or the test stops here.
  void SetUp() override {
    host = std::make_unique<TagdepotHost>(folder.path());
    ASSERT_TRUE(host->load()) << host->error();
    ASSERT_EQ(host->SetCallBack(&WriteRecorder::Callback), 0);

    // The type codes given to MakePoint are paired with variant types by
    // EveryDataTypeAsItsVariant: 204 is VT_I4 and 104 is VT_I2, so Seven holds 70 and Three holds
    // 30.
    BoxInfo& b1 = AddBox(catalogue, 100, L"B1", 1);
    MPGroupInfo& g1 = AddGroup(b1, 1, L"G1");
    AddPoint(g1, WithRaw(MakePoint(7, L"Seven", 204), 70));
    AddPoint(g1, WithRaw(MakePoint(3, L"Three", 104), 30));

    BoxInfo& b2 = AddBox(catalogue, 200, L"B2", 0);
    MPGroupInfo& g2 = AddGroup(b2, 2, L"G2");
    AddPoint(g2, WithRaw(MakePoint(20, L"U16", 100), 0xFFFF));
    AddPoint(g2, WithRaw(MakePoint(21, L"I16", 104), 0xFFFE));
    AddPoint(g2, WithRaw(MakePoint(22, L"U32", 200), 4000000000u));
    // 0xFFFFFFFB as an I32 reads as -5, the value later tests expect I32_23 to keep when no write
    // lands.
    AddPoint(g2, WithRaw(MakePoint(23, L"I32", 204), 0xFFFFFFFBu));
    MPInfo f = WithRaw(MakePoint(24, L"F32", 206), FloatBits(1.5f));
    f.intDigits = 8;
    AddPoint(g2, f);
    AddPoint(g2, WithRaw(MakePoint(25, L"U64", 400), 1ull << 40));
    AddPoint(g2, WithRaw(MakePoint(26, L"I64", 404), static_cast<uint64_t>(-7ll)));
    AddPoint(g2, WithRaw(MakePoint(27, L"F64", 406), DoubleBits(2.25)));
    // A text point takes its value from strValue, not from the raw bits. With intDigits 8,
    // ClientWritesReachTheHostInTheTagsType expects eight characters to be accepted and ten
    // refused.
    MPInfo text = WithRaw(MakePoint(28, L"Text", 1000), 0);
    SetFixedText(text.strValue, L"hello");
    text.intDigits = 8;
    AddPoint(g2, text);
    // The fourth argument 0 makes this point read as VT_BOOL. Raw 5 reads as VARIANT_TRUE and raw
    // 0 as VARIANT_FALSE, as ValuePushesSetValueAndQualityByState checks.
    AddPoint(g2, WithRaw(MakePoint(29, L"Bit", 100, 0), 5));
    // Type 999 is outside the table: the item is still browsed, but it is served as VT_EMPTY with
    // quality 0.
    AddPoint(g2, WithRaw(MakePoint(30, L"Odd", 999), 1));
    // Writes to this point are expected to fail with OPC_E_BADRIGHTS, alone or mixed with a
    // writable item.
    AddPoint(g2, WithRaw(MakePoint(32, L"ReadOnly", 204, 1, 1), 1));

    AddBox(catalogue, 300, L"B3", 0);  // no groups: only its state item

    // B1 was given 1 and B2 and B3 0 as their last AddBox argument; that is why B1's state item
    // reads VARIANT_TRUE and B2's VARIANT_FALSE.
    ASSERT_EQ(host->InitData(&catalogue), 0);
    ASSERT_EQ(host->StartServer(), 0);
  }
  // Releases the recorder first, so a write callback still held by a failed test returns before
  // CloseServer. Tests that closed the server themselves reset host, and the null check skips the
  // second close.
  void TearDown() override {
    WriteRecorder::Instance().release();
    if (host != nullptr && host->loaded()) host->CloseServer();
  }

  // Connects by program id over the local socket. A failure is reported with the error text, and
  // the returned Client then holds a null pointer.
  Client Connect() {
    Client c;
    std::string error;
    const HRESULT hr = loClientConnectProgId(kProgId, &c.client, nullptr, &error);
    EXPECT_EQ(hr, S_OK) << error;
    return c;
  }
  // A value push (WriteData kind 0) of one point.
  void Push(const MPInfo& point) {
    // Kind 0 passes no catalogue: a value push changes only the tag table, not the names.
    MPInfoMap points;
    points[point.monitorId] = point;
    EXPECT_EQ(host->WriteData(&points, 0, nullptr), 0);
  }
  // Returns the catalogue's own record of a point, so a push starts from its full description and
  // changes only raw value and state. An unknown id throws, which fails the test.
  const MPInfo& Catalogued(int32_t id) {
    for (auto& box : catalogue)
      for (auto& group : box.groups)
        if (auto it = group.points.find(id); it != group.points.end()) return it->second;
    throw std::runtime_error("no such point");
  }
  // Reads after the update thread has published once more, so the cache
  // holds what the tag table holds now.
  OpcItemState ReadPublished(Client& c, OPCHANDLE handle) {
    // Takes the server's last update time before waiting, so only a publish that comes after this
    // call counts.
    OpcServerStatus before{};
    c->GetStatus(&before);
    EXPECT_TRUE(Eventually([&] {
      OpcServerStatus now{};
      c->GetStatus(&now);
      // FileTimeToTicks turns the two FILETIMEs into integers that can be compared; a strictly
      // later stamp means at least one more cycle has run.
      return platform::com::FileTimeToTicks(now.lastUpdateTime) > platform::com::FileTimeToTicks(before.lastUpdateTime);
    }));
    return c.read(handle);
  }

  test_support::TempDir folder;
  std::unique_ptr<TagdepotHost> host;
  BoxInfoList catalogue;
};

TEST_F(Served, NamesAndHandlesFollowTheCatalogue) {
  Client c = Connect();
  const std::set<std::wstring> items = c.items();
  // Seventeen ids: fourteen points and one state item for each of the three boxes. B3 has no
  // groups, so its state item is all it shows.
  const std::set<std::wstring> expected = {
      L"B1.G1.Three_3", L"B1.G1.Seven_7",     L"B1" + kState,  L"B2.G2.U16_20", L"B2.G2.I16_21", L"B2.G2.U32_22",
      L"B2.G2.I32_23",  L"B2.G2.F32_24",      L"B2.G2.U64_25", L"B2.G2.I64_26", L"B2.G2.F64_27", L"B2.G2.Text_28",
      L"B2.G2.Bit_29",  L"B2.G2.ReadOnly_32", L"B2" + kState,  L"B3" + kState,  L"B2.G2.Odd_30",
  };
  EXPECT_EQ(items, expected);

  // Our handles reach the toolkit's conversion callback, which logs them:
  // points 3 and 7 of B1/G1 get 1 and 2, then the box's state item 3.
  const std::vector<std::wstring> names = {L"B1.G1.Three_3", L"B1.G1.Seven_7", L"B1" + kState};
  // Each item is added with VT_BSTR and read after a publish, so that its handle appears in the
  // library's log; i + 1 is the handle expected for names[i].
  for (size_t i = 0; i < names.size(); ++i) {
    const auto results = c.add({names[i]}, VT_BSTR);
    ASSERT_EQ(results.size(), 1u);
    ASSERT_EQ(results[0].error, S_OK);
    ReadPublished(c, results[0].serverHandle);
    EXPECT_NE(host->logText().find("ConvII NotRequested(" + std::to_string(i + 1) + " "), std::string::npos)
        << platform::com::WideToUtf8(names[i]);
  }
}

TEST_F(Served, EveryDataTypeAsItsVariant) {
  Client c = Connect();
  struct Case {
    const wchar_t* name;
    VARTYPE type;
    std::function<bool(const VARIANT&)> value;
  };
  const Case cases[] = {
      {L"B2.G2.U16_20", VT_UI2, [](const VARIANT& v) { return v.uiVal == 65535; }},
      {L"B2.G2.I16_21", VT_I2, [](const VARIANT& v) { return v.iVal == -2; }},
      {L"B2.G2.U32_22", VT_UI4, [](const VARIANT& v) { return v.ulVal == 4000000000u; }},
      {L"B2.G2.I32_23", VT_I4, [](const VARIANT& v) { return v.lVal == -5; }},
      {L"B2.G2.F32_24", VT_R4, [](const VARIANT& v) { return v.fltVal == 1.5f; }},
      {L"B2.G2.U64_25", VT_UI8, [](const VARIANT& v) { return v.ullVal == (1ull << 40); }},
      {L"B2.G2.I64_26", VT_I8, [](const VARIANT& v) { return v.llVal == -7; }},
      {L"B2.G2.F64_27", VT_R8, [](const VARIANT& v) { return v.dblVal == 2.25; }},
      {L"B2.G2.Text_28", VT_BSTR, [](const VARIANT& v) { return std::wstring(v.bstrVal) == L"hello"; }},
      {L"B2.G2.Bit_29", VT_BOOL, [](const VARIANT& v) { return v.boolVal == VARIANT_TRUE; }},
      {L"B1_\u72B6\u6001", VT_BOOL, [](const VARIANT& v) { return v.boolVal == VARIANT_TRUE; }},
      {L"B2_\u72B6\u6001", VT_BOOL, [](const VARIANT& v) { return v.boolVal == VARIANT_FALSE; }},
      // A data type outside the table: served empty, with quality 0.
      {L"B2.G2.Odd_30", VT_EMPTY, [](const VARIANT&) { return true; }},
  };
  // Each item is added with its canonical type; the canonical type, the served variant type and
  // the value must all match the case.
  for (const Case& k : cases) {
    SCOPED_TRACE(platform::com::WideToUtf8(k.name));
    const auto results = c.add({k.name});
    ASSERT_EQ(results.size(), 1u);
    ASSERT_EQ(results[0].error, S_OK);
    EXPECT_EQ(results[0].canonicalType, k.type);
    const OpcItemState state = ReadPublished(c, results[0].serverHandle);
    ASSERT_EQ(state.value.get()->vt, k.type);
    EXPECT_TRUE(k.value(*state.value.get()));
  }
  // Points start with the quality of their own state (1 here: good); box
  // state items start at 0x18 whatever the box's state.
  EXPECT_EQ(ReadPublished(c, c.handle(L"B2.G2.U16_20")).quality, 0xC0);
  EXPECT_EQ(ReadPublished(c, c.handle(L"B1" + kState)).quality, 0x18);
  EXPECT_EQ(ReadPublished(c, c.handle(L"B2.G2.Odd_30")).quality, 0);
}

// Walks point 29 through states 1, 2, 7 and 0 and expects the quality from the table for each.
// Every state pushes raw 0 and then raw 5, so each step shows a real change.
TEST_F(Served, ValuePushesSetValueAndQualityByState) {
  Client c = Connect();
  const OPCHANDLE bit = c.handle(L"B2.G2.Bit_29");
  const OPCHANDLE text = c.handle(L"B2.G2.Text_28");
  const struct {
    int32_t state;
    WORD quality;
  } cases[] = {{1, 0xC0}, {2, 0x18}, {7, 0x00}, {0, 0x18}};
  // The quality is expected to follow the pushed state for each case, while the bool value follows
  // the raw bits: 0 gives VARIANT_FALSE, 5 gives VARIANT_TRUE.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.state);
    Push(WithRaw(Catalogued(29), 0, k.state));
    EXPECT_TRUE(Eventually([&] {
      const OpcItemState s = c.read(bit);
      return s.quality == k.quality && s.value.get()->boolVal == VARIANT_FALSE;
    }));
    Push(WithRaw(Catalogued(29), 5, k.state));
    EXPECT_TRUE(Eventually([&] {
      const OpcItemState s = c.read(bit);
      return s.quality == k.quality && s.value.get()->boolVal == VARIANT_TRUE;
    }));
  }
  // A text point updated twice holds the second text only.
  MPInfo t = Catalogued(28);
  SetFixedText(t.strValue, L"one");
  Push(WithRaw(t, 0));
  SetFixedText(t.strValue, L"two");
  Push(WithRaw(t, 0));
  EXPECT_TRUE(Eventually([&] { return std::wstring(c.read(text).value.get()->bstrVal) == L"two"; }));
  // A push whose type does not fit the tag is ignored: the text stays text, quality bad.
  Push(WithRaw(MakePoint(28, L"Text", 204), 9));
  EXPECT_TRUE(Eventually([&] {
    const OpcItemState s = c.read(text);
    return s.quality == 0 && s.value.get()->vt == VT_BSTR && std::wstring(s.value.get()->bstrVal) == L"two";
  }));
}

TEST_F(Served, SubscribedClientSeesPushesAndBoxStates) {
  Client c = Connect();
  const OPCHANDLE i32 = c.handle(L"B2.G2.I32_23");
  const OPCHANDLE box = c.handle(L"B2" + kState);
  ChangeSink sink;
  const OPCHANDLE handles[] = {i32, box};
  const OPCHANDLE clientHandles[] = {1, 2};
  DWORD subscription = 0, rate = 0;
  // Two items with client handles 1 and 2, a requested rate of 10, and the sink receiving changes;
  // the server returns the subscription id and the rate it granted.
  ASSERT_TRUE(SUCCEEDED(c->Subscribe(10, 2, handles, clientHandles, &sink, &subscription, &rate)));

  Push(WithRaw(Catalogued(23), 4242));
  EXPECT_TRUE(
      Eventually([&] { return sink.sawValue([](const VARIANT& v) { return v.vt == VT_I4 && v.lVal == 4242; }); }));

  // Box state (kind 4): B2 goes online.
  MPInfoMap states;
  // Kind 4 carries box states: monitorId and the map key are the box id (200 is B2), and raw byte
  // 1 turns its state item VARIANT_TRUE with quality 0xC0.
  MPInfo record{};
  record.monitorId = 200;
  record.dataId = 100;
  record.state = 1;
  record.rawValue[0] = 1;
  states[200] = record;
  EXPECT_EQ(host->WriteData(&states, 4, nullptr), 0);
  EXPECT_TRUE(Eventually(
      [&] { return sink.sawValue([](const VARIANT& v) { return v.vt == VT_BOOL && v.boolVal == VARIANT_TRUE; }); }));
  EXPECT_EQ(c.read(box).quality, 0xC0);
  // The log line is counted to show the box-state push took its own path exactly once.
  EXPECT_EQ(CountLines(host->logText(), "WriteData BOX Status success"), 1);
  c->Unsubscribe(subscription);
}

TEST_F(Served, AddRenameAndDeleteAreSeenByBrowse) {
  // Add (kind 1): two points of one message.
  MPInfoMap added;
  // Both points name box 100 and group G1, so they should appear as B1.G1.Added_50 and
  // B1.G1.Added_51. Kind 1 is expected to return 1.
  for (int32_t id : {50, 51}) {
    MPInfo point = MakePoint(id, L"Added", 204);
    point.boxId = 100;
    SetFixedText(point.groupName, L"G1");
    added[id] = point;
  }
  MPInfo stray = MakePoint(52, L"Stray", 204);
  stray.boxId = 999;  // no such box: the tag gets an empty name
  added[52] = stray;
  EXPECT_EQ(host->WriteData(&added, 1, &catalogue), 1);
  {
    Client c = Connect();
    const auto items = c.items();
    EXPECT_EQ(items.count(L"B1.G1.Added_50"), 1u);
    EXPECT_EQ(items.count(L"B1.G1.Added_51"), 1u);
    // 17 from SetUp plus the two added points gives 19, so the stray point with no box is not
    // among the browsed names.
    EXPECT_EQ(items.size(), 19u);
  }

  // Change (kind 2): a new name keeps box and group; same name, role and type changes nothing.
  MPInfoMap changed;
  // Point 7 gets a new name but keeps type 204; point 3 is repeated with its name and type
  // unchanged, so it must keep both its name and its value.
  changed[7] = MakePoint(7, L"Renamed", 204);
  changed[3] = MakePoint(3, L"Three", 104);
  EXPECT_EQ(host->WriteData(&changed, 2, &catalogue), 0);
  {
    // A new connection each time, so the browse reflects the namespace after the change rather
    // than anything a client held before.
    Client c = Connect();
    const auto items = c.items();
    EXPECT_EQ(items.count(L"B1.G1.Renamed_7"), 1u);
    EXPECT_EQ(items.count(L"B1.G1.Seven_7"), 0u);
    EXPECT_EQ(items.count(L"B1.G1.Three_3"), 1u);
    // Both kept their values: a rename is not a new point.
    EXPECT_EQ(ReadPublished(c, c.handle(L"B1.G1.Three_3")).value.get()->iVal, 30);
    const OpcItemState renamed = ReadPublished(c, c.handle(L"B1.G1.Renamed_7"));
    EXPECT_EQ(renamed.value.get()->lVal, 70);
    EXPECT_EQ(renamed.quality, 0xC0);
  }

  // Delete (kind 3).
  MPInfoMap deleted;
  deleted[3] = MakePoint(3, L"", 0);
  deleted[51] = MakePoint(51, L"", 0);
  // Kind 3 deletes by id; point 3 from SetUp and point 51 from the add go, and Added_50 stays. The
  // expected result is 3.
  EXPECT_EQ(host->WriteData(&deleted, 3, &catalogue), 3);
  {
    Client c = Connect();
    const auto items = c.items();
    EXPECT_EQ(items.count(L"B1.G1.Three_3"), 0u);
    EXPECT_EQ(items.count(L"B1.G1.Added_51"), 0u);
    EXPECT_EQ(items.count(L"B1.G1.Added_50"), 1u);
  }
}

TEST_F(Served, HandlesStayUniqueAfterDeletions) {
  // Delete one point, then add one: the new tag must not take the handle of
  // the last tag made (B3's state item), or writes would reach the wrong point.
  MPInfoMap deleted;
  deleted[3] = MakePoint(3, L"", 0);
  // Handles so far run up to B3's state item, the last made. The new Late point must get a fresh
  // handle after the delete, not one already in use.
  ASSERT_EQ(host->WriteData(&deleted, 3, &catalogue), 3);
  MPInfoMap added;
  MPInfo point = MakePoint(60, L"Late", 204);
  point.boxId = 300;
  SetFixedText(point.groupName, L"G3");
  added[60] = point;
  ASSERT_EQ(host->WriteData(&added, 1, &catalogue), 1);

  Client c = Connect();
  const OPCHANDLE late = c.handle(L"B3.G3.Late_60");
  const OPCHANDLE boxState = c.handle(L"B3" + kState);
  // Drops calls left by earlier tests, so the size check below counts only this test's writes.
  WriteRecorder::Instance().takeCalls();
  platform::com::Variant v;
  v.get()->vt = VT_I4;
  v.get()->lVal = 6;
  std::vector<HRESULT> errors;
  ASSERT_EQ(c->Write(1, &late, v.get(), &errors), S_OK);
  // Box-state items are read-only: a write would send a box id to the
  // platform as if it were a point id.
  platform::com::Variant on;
  on.get()->vt = VT_BOOL;
  on.get()->boolVal = VARIANT_TRUE;
  // Box state items are refused with S_FALSE overall and OPC_E_BADRIGHTS per item. Nothing reaches
  // the callback, so exactly one call, the one for point 60, is recorded.
  EXPECT_EQ(c->Write(1, &boxState, on.get(), &errors), S_FALSE);
  EXPECT_EQ(errors.at(0), OPC_E_BADRIGHTS);
  const auto calls = WriteRecorder::Instance().takeCalls();
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_EQ(calls[0].count(60), 1u);
  // Only the low 32 bits are compared, the width of Late's type 204; the upper bytes of rawValue
  // are not checked.
  EXPECT_EQ(RawOf(calls[0].at(60)) & 0xFFFFFFFF, 6u);
}

TEST_F(Served, ConnectionCount) {
  EXPECT_EQ(host->GetConnNum(), 0);
  Client a = Connect();
  Client b = Connect();
  // Connections are counted on attach; dropping one is seen only after the server notices the
  // closed socket, hence Eventually below.
  EXPECT_EQ(host->GetConnNum(), 2);
  b.reset();
  EXPECT_TRUE(Eventually([&] { return host->GetConnNum() == 1; }));
  // The second attach is logged as client #2 exactly once, so that client was counted once.
  EXPECT_EQ(CountLines(host->logText(), "+Attaching a client #2."), 1);
}

TEST_F(Served, ClientWritesReachTheHostInTheTagsType) {
  Client c = Connect();
  auto& recorder = WriteRecorder::Instance();
  recorder.takeCalls();
  struct Case {
    const wchar_t* item;
    std::function<void(VARIANT&)> set;
    HRESULT expected;
    int32_t key;
    uint64_t mask;
    uint64_t bits;  // what the host receives in rawValue
  };
  // Each case writes one variant to one tag and gives the error expected for the item. For a
  // successful write it also gives the point id, the mask for the tag's width, and the bits the
  // callback must see.
  const Case cases[] = {
      {L"B2.G2.F32_24",
       [](VARIANT& v) {
         v.vt = VT_R4;
         v.fltVal = 12.5f;
       },
       S_OK, 24, 0xFFFFFFFF, FloatBits(12.5f)},
      {L"B2.G2.F32_24",
       [](VARIANT& v) {
         // A double 12.5 and the string "12.5" are expected to arrive as the same float bits as
         // the float 12.5f: the value is converted to the tag's type before the host sees it.
         v.vt = VT_R8;
         v.dblVal = 12.5;
       },
       S_OK, 24, 0xFFFFFFFF, FloatBits(12.5f)},
      {L"B2.G2.F32_24",
       [](VARIANT& v) {
         v.vt = VT_BSTR;
         v.bstrVal = SysAllocString(L"12.5");
       },
       S_OK, 24, 0xFFFFFFFF, FloatBits(12.5f)},
      {L"B2.G2.F64_27",
       [](VARIANT& v) {
         // An I2 of -3 written to the F64 tag arrives as the full 64 bits of -3.0.
         v.vt = VT_I2;
         v.iVal = -3;
       },
       S_OK, 27, ~0ull, DoubleBits(-3.0)},
      {L"B2.G2.Bit_29",
       [](VARIANT& v) {
         v.vt = VT_BOOL;
         v.boolVal = VARIANT_TRUE;
       },
       S_OK, 29, 0xFFFF, 1},
      {L"B2.G2.Bit_29",
       [](VARIANT& v) {
         v.vt = VT_BOOL;
         v.boolVal = VARIANT_FALSE;
       },
       S_OK, 29, 0xFFFF, 0},
      {L"B2.G2.U16_20",
       [](VARIANT& v) {
         v.vt = VT_I4;
         // 70000 exceeds the U16 maximum of 65535, so the write fails with DISP_E_OVERFLOW and no
         // call reaches the host.
         v.lVal = 70000;
       },
       DISP_E_OVERFLOW, 0, 0, 0},
      // intDigits 8: ten characters are refused, eight accepted.
      {L"B2.G2.Text_28",
       [](VARIANT& v) {
         v.vt = VT_BSTR;
         v.bstrVal = SysAllocString(L"0123456789");
       },
       OPC_E_BADRIGHTS, 0, 0, 0},
  };
  // A failed item makes Write return S_FALSE, and the callback must not run at all; a successful
  // one gives exactly one call carrying exactly one point.
  for (const Case& k : cases) {
    SCOPED_TRACE(platform::com::WideToUtf8(k.item));
    const OPCHANDLE handle = c.handle(k.item);
    platform::com::Variant value;
    k.set(*value.get());
    std::vector<HRESULT> errors;
    const HRESULT result = c->Write(1, &handle, value.get(), &errors);
    // errors is filled whether the write succeeded or not, so its size is asserted before it is
    // indexed.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], k.expected);
    const auto calls = recorder.takeCalls();
    if (k.expected != S_OK) {
      EXPECT_EQ(result, S_FALSE);
      EXPECT_TRUE(calls.empty());
      continue;
    }
    EXPECT_EQ(result, S_OK);
    ASSERT_EQ(calls.size(), 1u);
    ASSERT_EQ(calls[0].size(), 1u);
    ASSERT_EQ(calls[0].count(k.key), 1u);
    EXPECT_EQ(RawOf(calls[0].at(k.key)) & k.mask, k.bits);
  }
  // The tag holds the written value from the next publishing cycle on.
  EXPECT_EQ(ReadPublished(c, c.handle(L"B2.G2.F32_24")).value.get()->fltVal, 12.5f);

  // Eight characters fit; the host receives the text.
  const OPCHANDLE text = c.handle(L"B2.G2.Text_28");
  platform::com::Variant eight;
  eight.get()->vt = VT_BSTR;
  eight.get()->bstrVal = SysAllocString(L"01234567");
  std::vector<HRESULT> errors;
  EXPECT_EQ(c->Write(1, &text, eight.get(), &errors), S_OK);
  auto calls = recorder.takeCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(FixedText(calls[0].at(28).strValue), L"01234567");

  // A read-only and a writable item in one request.
  const OPCHANDLE pair[] = {c.handle(L"B2.G2.ReadOnly_32"), c.handle(L"B2.G2.I32_23")};
  platform::com::Variant values[2];
  for (auto& v : values) {
    v.get()->vt = VT_I4;
    v.get()->lVal = 11;
  }
  // Plain VARIANT copies of the two values, because Write takes a contiguous VARIANT array.
  VARIANT raw[2] = {*values[0].get(), *values[1].get()};
  // A mixed request returns S_FALSE with per-item errors. The writable item still reaches the
  // host, alone, in one call for point 23.
  EXPECT_EQ(c->Write(2, pair, raw, &errors), S_FALSE);
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0], OPC_E_BADRIGHTS);
  EXPECT_EQ(errors[1], S_OK);
  calls = recorder.takeCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].size(), 1u);
  EXPECT_EQ(calls[0].count(23), 1u);
}

// A host whose write callback pushes the written values straight back.
TagdepotWriteDataFn g_echoWriteData = nullptr;
// Marks every written point with state 1 and pushes it back with kind 0 from inside the callback.
// This drives WriteData re-entrantly from the thread that is serving the client's write.
int EchoCallback(MPInfoMap* points) {
  for (auto& [key, point] : *points) point.state = 1;
  return g_echoWriteData(points, 0, nullptr);
}

TEST_F(Served, TheWriteCallbackMayCallWriteData) {
  // The function pointer is kept in a global because the callback gets no context argument.
  g_echoWriteData = host->WriteData;
  ASSERT_EQ(host->SetCallBack(&EchoCallback), 0);
  Client c = Connect();
  const OPCHANDLE handle = c.handle(L"B2.G2.I32_23");
  platform::com::Variant v;
  v.get()->vt = VT_I4;
  v.get()->lVal = 31;
  std::vector<HRESULT> errors;
  EXPECT_EQ(c->Write(1, &handle, v.get(), &errors), S_OK);
  // The echoed value shows up in the cache after the next publish, so the write and the nested
  // push both went through.
  EXPECT_EQ(ReadPublished(c, handle).value.get()->lVal, 31);
  EXPECT_EQ(CountLines(host->logText(), "WriteData SetFlagValueForType success"), 1);
}

// Checks that a host blocked in its write callback holds up only the client whose Write is
// waiting. Pushes from other threads still return, and the update thread still publishes to other
// clients.
TEST_F(Served, ABlockedHostDelaysOnlyTheWritingClient) {
  auto& recorder = WriteRecorder::Instance();
  Client writer = Connect();
  Client watcher = Connect();
  const OPCHANDLE target = writer.handle(L"B2.G2.I32_23");
  const OPCHANDLE watched = watcher.handle(L"B1.G1.Seven_7");
  {
    std::lock_guard<std::mutex> guard(recorder.lock);
    // Set before the write starts, so the callback blocks as soon as it is entered; entered is
    // cleared so the wait below needs this write.
    recorder.holding = true;
    recorder.entered = false;
  }
  // Write does not return until the callback is released, so it runs on its own thread; the
  // lambdas capture locals by reference, and both threads are joined before those locals end.
  std::thread write([&] {
    platform::com::Variant v;
    v.get()->vt = VT_I4;
    v.get()->lVal = 99;
    std::vector<HRESULT> errors;
    writer->Write(1, &target, v.get(), &errors);
  });
  {
    std::unique_lock<std::mutex> guard(recorder.lock);
    // Wait for up to 10 s until the callback is holding the write; only then does the rest of the
    // test show anything about a blocked host.
    ASSERT_TRUE(recorder.changed.wait_for(guard, 10s, [&] { return recorder.entered; }));
  }
  // The host is stuck in its callback. WriteData and the update thread go on.
  std::atomic<bool> writeDataReturned{false};
  std::thread push([&] {
    Push(WithRaw(Catalogued(7), 777));
    writeDataReturned = true;
  });
  EXPECT_TRUE(Eventually([&] { return writeDataReturned.load(); }));
  // The watcher, on another connection, must see point 7's pushed value 777 while the writer is
  // still stuck.
  EXPECT_TRUE(Eventually([&] { return watcher.read(watched).value.get()->lVal == 777; }));
  // Releasing lets the blocked Write return, so its thread can be joined.
  recorder.release();
  write.join();
  push.join();
}

TEST_F(Served, CloseServerWithAClientAttached) {
  Client c = Connect();
  const OPCHANDLE handle = c.handle(L"B1.G1.Seven_7");
  EXPECT_EQ(host->GetConnNum(), 1);
  // The client is still attached when the server closes; the log must record the close sequence
  // once, and the client's next calls must fail.
  EXPECT_EQ(host->CloseServer(), 0);
  const std::string log = host->logText();
  EXPECT_EQ(CountLines(log, "simulate end"), 1);
  EXPECT_EQ(CountLines(log, "loDelete()=0"), 1);
  // The service is gone, and the client with it.
  std::vector<OpcItemState> states;
  // After the close, a cache read from the old client is expected to come back RPC_E_DISCONNECTED,
  // which shows the client was dropped.
  EXPECT_TRUE(Eventually([&] { return c->Read(OpcDataSource::kCache, 1, &handle, &states) == RPC_E_DISCONNECTED; }));
  // Resetting host makes TearDown skip its CloseServer call.
  host.reset();  // closed already: TearDown has nothing left to close
}

TEST_F(Served, AClientAttachingAfterCloseIsRefused) {
  EXPECT_EQ(host->CloseServer(), 0);
  IOPCClient* late = nullptr;
  std::string error;
  // The connect attempt must fail, leave the out pointer null, and be logged once as a warning.
  EXPECT_TRUE(FAILED(loClientConnectProgId(kProgId, &late, nullptr, &error)));
  EXPECT_EQ(late, nullptr);
  EXPECT_EQ(CountLines(host->logText(), "myClassFactory:: Server already finished", "[WARNING]"), 1);
  host.reset();
}

TEST_F(Served, AFailedConversionMarksTheItemBad) {
  Client c = Connect();
  // Both items are requested as VT_I4: I32_23 needs no conversion, but the text item has to be
  // converted from its string.
  const auto results = c.add({L"B2.G2.Text_28", L"B2.G2.I32_23"}, VT_I4);
  ASSERT_EQ(results.size(), 2u);
  const OPCHANDLE handles[] = {results[0].serverHandle, results[1].serverHandle};
  std::vector<OpcItemState> states;
  // Waits until the second item has been published with good quality; the states of the last read
  // are then checked below.
  Eventually([&] {
    c->Read(OpcDataSource::kCache, 2, handles, &states);
    return states.size() == 2 && states[1].quality == 0xC0;
  });
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states[0].error, DISP_E_TYPEMISMATCH);  // "hello" is no number
  EXPECT_EQ(states[0].quality, 0);
  EXPECT_EQ(states[1].error, S_OK);  // already the requested type: nothing to convert
  EXPECT_EQ(states[1].value.get()->lVal, -5);
}

// `opcda` from another process: browse, read, write and watch.
std::string RunCommand(const std::string& command, int* status) {
  std::string output;
  // stderr is merged into the pipe, so error text from the child shows in the failure messages.
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return output;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  const int raw = pclose(pipe);
  *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return output;
}

TEST_F(Served, OpcdaBrowsesReadsWritesAndWatches) {
  // The test runs `opcda` as a separate process that connects by program id, the same way as an
  // outside client.
  const std::string opcda = std::string(TAGWELL_BIN_DIR) + "/opcda --server " + kProgId + " ";
  int status = -1;
  std::string out = RunCommand(opcda + "browse --flat", &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("B1.G1.Seven_7"), std::string::npos) << out;
  EXPECT_NE(out.find("B2.G2.Text_28"), std::string::npos) << out;

  out = RunCommand(opcda + "read B1.G1.Seven_7", &status);
  EXPECT_EQ(status, 0) << out;
  // The read must print Seven's value 70 somewhere in its output.
  EXPECT_NE(out.find("70"), std::string::npos) << out;

  WriteRecorder::Instance().takeCalls();
  out = RunCommand(opcda + "write B2.G2.F32_24 12.5", &status);
  EXPECT_EQ(status, 0) << out;
  const auto calls = WriteRecorder::Instance().takeCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(RawOf(calls[0].at(24)) & 0xFFFFFFFF, FloatBits(12.5f));
  out = RunCommand(opcda + "write B2.G2.ReadOnly_32 1", &status);
  // A refused write is expected to give exit code 4, the same code the refused-by-host case
  // expects below.
  EXPECT_EQ(status, 4) << out;

  // watch prints the first state and then a pushed change (values 43000 and
  // up keep changing, whenever the watch attaches).
  std::atomic<bool> done{false};
  // Pushes a new value on point 7 every 5 ms, up to 4000 times, until the watch ends. Whenever the
  // watch attaches, a change follows within one push.
  std::thread pusher([&] {
    for (int i = 0; !done && i < 4000; ++i) {
      Push(WithRaw(Catalogued(7), 43000 + i));
      std::this_thread::sleep_for(5ms);
    }
  });
  // timeout 30 bounds the child if it never prints its two updates. --count 2 asks for the first
  // state and one change.
  out = RunCommand("timeout 30 " + opcda + "watch B1.G1.Seven_7 --rate 20 --count 2", &status);
  done = true;
  pusher.join();
  EXPECT_EQ(status, 0) << out;
  // "= 43" matches only the pushed values from 43000 up, since the first state is 70.
  EXPECT_NE(out.find("= 43"), std::string::npos) << out;
}

// Reads the child's output until a line holds `text`; false after 10 s.
bool WaitForLine(test_support::ChildProcess& child, const std::string& text, std::string* seen) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  std::string line;
  while (std::chrono::steady_clock::now() < deadline) {
    // A failed read does not end the loop; the clock check alone ends it, so a silent child costs
    // the full 10 s.
    if (!child.ReadLine(&line, 1)) continue;
    *seen += line + "\n";
    // Lines read before the match stay in seen, and later calls go on reading after the matched
    // line. Steps can therefore wait for notices in order.
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

// A SCADA system must not lose its subscriptions on a configuration push:
// `opcda watch` in another process keeps receiving across an add, a rename
// and a delete, and prints each namespace notice.
TEST_F(Served, AWatcherKeepsReceivingAcrossAddRenameAndDelete) {
  test_support::ChildProcess watch(std::string(TAGWELL_BIN_DIR) + "/opcda",
                                   {"--server", kProgId, "watch", "B1.G1.Seven_7", "--rate", "20"});
  std::string seen;
  // The first line must show Seven's catalogued value 70, which proves the watch has subscribed.
  ASSERT_TRUE(WaitForLine(watch, "B1.G1.Seven_7 = 70", &seen)) << seen << watch.errors();
  ASSERT_EQ(host->GetConnNum(), 1);

  MPInfo addedPoint = MakePoint(50, L"Added", 204);
  addedPoint.boxId = 100;
  SetFixedText(addedPoint.groupName, L"G1");
  struct Step {
    int32_t kind;
    MPInfo record;
    int32_t result;
    const char* notice;
  };
  // Each step pairs a WriteData kind and its record with the expected result and the notice the
  // watch prints: kind 1 adds, 2 renames, 3 deletes.
  const Step steps[] = {
      {1, addedPoint, 1, "namespace changed: +B1.G1.Added_50"},
      {2, MakePoint(7, L"Renamed", 204), 0, "namespace changed: B1.G1.Seven_7->B1.G1.Renamed_7"},
      {3, MakePoint(3, L"", 0), 3, "namespace changed: -B1.G1.Three_3"},
  };
  uint64_t value = 71;
  for (const Step& step : steps) {
    MPInfoMap points;
    points[step.record.monitorId] = step.record;
    ASSERT_EQ(host->WriteData(&points, step.kind, &catalogue), step.result);
    EXPECT_TRUE(WaitForLine(watch, step.notice, &seen)) << seen;
    // After each notice a new value, 71, then 72, then 73, is pushed to point 7. The watch still
    // names B1.G1.Seven_7, so a printed value means the subscription survived the change, even the
    // rename.
    Push(WithRaw(Catalogued(7), value));
    EXPECT_TRUE(WaitForLine(watch, "= " + std::to_string(value), &seen)) << seen;
    ++value;
  }

  EXPECT_EQ(host->GetConnNum(), 1) << "never disconnected";
  watch.Kill(SIGTERM);
  // SIGTERM is expected to end the watch with exit code 0.
  EXPECT_EQ(watch.Wait(), 0) << watch.errors();
}

// Returns a failure code, so every write through this host is refused.
int RefusingCallback(MPInfoMap*) {
  return -1;  // as Tagwell when the platform could not be told
}

TEST_F(Served, AWriteTheHostCouldNotPassOnFailsAndTheTagKeepsItsValue) {
  ASSERT_EQ(host->SetCallBack(&RefusingCallback), 0);
  Client c = Connect();
  const OPCHANDLE handle = c.handle(L"B2.G2.I32_23");
  platform::com::Variant v;
  v.get()->vt = VT_I4;
  v.get()->lVal = 12;
  std::vector<HRESULT> errors;
  // The host refused, so the item fails with E_FAIL and the tag keeps its catalogued -5 with good
  // quality.
  EXPECT_EQ(c->Write(1, &handle, v.get(), &errors), S_FALSE);
  EXPECT_EQ(errors.at(0), E_FAIL);
  const OpcItemState state = ReadPublished(c, handle);
  EXPECT_EQ(state.value.get()->lVal, -5);
  EXPECT_EQ(state.quality, 0xC0);

  int status = -1;
  const std::string out =
      RunCommand(std::string(TAGWELL_BIN_DIR) + "/opcda --server " + kProgId + " write B2.G2.I32_23 13", &status);
  // The refusal reaches `opcda` too, as exit code 4.
  EXPECT_EQ(status, 4) << out;
}

TEST_F(Served, AWriteToADeletedItemReportsUnknownItem) {
  Client c = Connect();
  const OPCHANDLE handle = c.handle(L"B1.G1.Three_3");
  MPInfoMap deleted;
  deleted[3] = MakePoint(3, L"", 0);
  ASSERT_EQ(host->WriteData(&deleted, 3, &catalogue), 3);
  WriteRecorder::Instance().takeCalls();
  platform::com::Variant v;
  v.get()->vt = VT_I2;
  v.get()->iVal = 4;
  std::vector<HRESULT> errors;
  // The handle was valid before the delete; afterwards both the write and the read report
  // OPC_E_UNKNOWNITEMID, and the callback never runs.
  EXPECT_EQ(c->Write(1, &handle, v.get(), &errors), S_FALSE);
  EXPECT_EQ(errors.at(0), OPC_E_UNKNOWNITEMID);
  EXPECT_EQ(c.read(handle).error, OPC_E_UNKNOWNITEMID);
  EXPECT_TRUE(WriteRecorder::Instance().takeCalls().empty()) << "nothing reached the host";
}

// Keeps the arrival of each change with its time stamp.
class TimedSink final : public platform::com::Uncounted<IOPCDataCallback> {
 public:
  // Records the value as lVal, so it is only meaningful for integer items such as Seven's 204. The
  // stamp is the server's time stamp in ticks, and at is the local time of arrival.
  struct Arrival {
    int32_t value;
    WORD quality;
    uint64_t stamp;
    std::chrono::steady_clock::time_point at;
  };
  HRESULT QueryInterface(REFIID iid, void** out) override {
    return platform::com::QueryInterfaceFrom({{IID_IUnknown, this}, {IID_IOPCDataCallback, this}}, iid, out);
  }
  HRESULT OnDataChange(DWORD, unsigned count, const OPCHANDLE*, const OpcItemState* states) override {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> guard(m_lock);
    for (unsigned i = 0; i < count; ++i) {
      m_arrivals.push_back(Arrival{states[i].value.get()->lVal, states[i].quality,
                                   platform::com::FileTimeToTicks(states[i].timestamp), now});
    }
    return S_OK;
  }
  HRESULT OnShutdown(const wchar_t*) override { return S_OK; }
  // Returns the first arrival with that value, and an empty optional when there is none.
  std::optional<Arrival> find(int32_t value) {
    std::lock_guard<std::mutex> guard(m_lock);
    for (const Arrival& arrival : m_arrivals) {
      if (arrival.value == value) return arrival;
    }
    return std::nullopt;
  }

 private:
  std::mutex m_lock;
  std::vector<Arrival> m_arrivals;
};

// The current system time in the same tick units as the server's time stamps, so the two can be
// compared.
uint64_t NowTicks() {
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  return platform::com::FileTimeToTicks(now);
}

// The update cycle hands the toolkit only what changed; a subscriber sees a
// pushed change as before: its value, its quality and the time stamp of the
// cycle that published it, the time every other tag reads with too.
TEST_F(Served, AChangeBetweenCyclesReachesASubscriberWithTheCyclesTime) {
  Client c = Connect();
  const OPCHANDLE seven = c.handle(L"B1.G1.Seven_7");
  const OPCHANDLE other = c.handle(L"B2.G2.I32_23");
  TimedSink sink;
  DWORD id = 0;
  // Null client handles and a null revised rate are passed; the first change, Seven's 70, must
  // arrive before the push is timed.
  ASSERT_EQ(c->Subscribe(10, 1, &seven, nullptr, &sink, &id, nullptr), S_OK);
  ASSERT_TRUE(Eventually([&] { return sink.find(70).has_value(); }));

  const uint64_t before = NowTicks();
  // State 2 is expected to give quality 0x18, as in ValuePushesSetValueAndQualityByState. The
  // stamp must fall between the two local clock readings taken around the push.
  Push(WithRaw(Catalogued(7), 74, 2));
  ASSERT_TRUE(Eventually([&] { return sink.find(74).has_value(); }));
  const uint64_t after = NowTicks();
  const TimedSink::Arrival arrival = *sink.find(74);
  EXPECT_EQ(arrival.quality, 0x18);
  EXPECT_GE(arrival.stamp, before);
  EXPECT_LE(arrival.stamp, after);
  // Read together, the changed and an unchanged tag carry one cycle's time.
  const OPCHANDLE both[] = {seven, other};
  std::vector<OpcItemState> states;
  ASSERT_EQ(c->Read(OpcDataSource::kCache, 2, both, &states), S_OK);
  EXPECT_EQ(states[0].value.get()->lVal, 74);
  EXPECT_EQ(platform::com::FileTimeToTicks(states[0].timestamp), platform::com::FileTimeToTicks(states[1].timestamp));
  // The cycle these two were read from may be later than the one that published 74, never earlier.
  EXPECT_GE(platform::com::FileTimeToTicks(states[1].timestamp), arrival.stamp);
  c->Unsubscribe(id);
}

// Ten clients, one of which stops reading (a stopped process): the other
// nine keep getting every change promptly, and the update cycle goes on.
TEST_F(Served, AClientThatStopsReadingDelaysNoOtherClient) {
  // The text item 300 times over: each change of it is some 100 KB of events.
  std::vector<std::string> arguments = {"--server", kProgId, "watch", "--rate", "10"};
  // Three hundred copies of the text item in one watch, so that each change of it produces a large
  // burst of events to that one client.
  for (int i = 0; i < 300; ++i) arguments.push_back("B2.G2.Text_28");
  test_support::ChildProcess stuck(std::string(TAGWELL_BIN_DIR) + "/opcda", arguments);
  std::string seen;
  ASSERT_TRUE(WaitForLine(stuck, "B2.G2.Text_28", &seen)) << seen << stuck.errors();
  // SIGSTOP freezes the watch with its connection still open, so the server's writes to it pile up
  // unread.
  stuck.Kill(SIGSTOP);

  // Clients move when the vector grows, and their move constructor leaves nothing behind to
  // release. The sinks are held through unique_ptr, so each keeps the address handed to Subscribe.
  std::vector<Client> clients;
  std::vector<std::unique_ptr<TimedSink>> sinks;
  std::vector<DWORD> ids;
  for (int i = 0; i < 9; ++i) {
    clients.push_back(Connect());
    sinks.push_back(std::make_unique<TimedSink>());
    const OPCHANDLE handle = clients.back().handle(L"B1.G1.Seven_7");
    DWORD id = 0;
    ASSERT_EQ(clients.back()->Subscribe(10, 1, &handle, nullptr, sinks.back().get(), &id, nullptr), S_OK);
    ids.push_back(id);
  }
  // Nine in-process clients plus the stopped watch.
  ASSERT_EQ(host->GetConnNum(), 10);
  // Long texts fill the stopped client's socket within a few changes.
  MPInfo text = Catalogued(28);
  // Raises the text length limit to 250 so each push carries a full 250-character string. The
  // letter changes with i, so every push is a real change.
  text.intDigits = 250;
  std::chrono::milliseconds worst{0};
  for (int i = 0; i < 100; ++i) {
    const int32_t value = 1000 + i;
    std::wstring big(250, static_cast<wchar_t>(L'a' + i % 26));
    SetFixedText(text.strValue, big);
    MPInfoMap points;
    points[28] = text;
    points[7] = WithRaw(Catalogued(7), static_cast<uint64_t>(value));
    const auto pushed = std::chrono::steady_clock::now();
    // The text and point 7's value 1000 + i go in one push, so each change to the stuck client
    // comes together with a change every other sink must see.
    ASSERT_EQ(host->WriteData(&points, 0, nullptr), 0);
    for (auto& sink : sinks) {
      ASSERT_TRUE(Eventually([&] { return sink->find(value).has_value(); })) << value;
      // worst keeps the longest delay between a push and any sink's arrival over all 100 rounds.
      worst = std::max(worst, std::chrono::duration_cast<std::chrono::milliseconds>(sink->find(value)->at - pushed));
    }
  }
  // Before, each event waited up to 1 s for the stopped client.
  EXPECT_LT(worst, 800ms);
  // The server is expected to drop the stopped client on its own; the count then falls to 9.
  EXPECT_TRUE(Eventually([&] { return host->GetConnNum() == 9; })) << "the stopped client is dropped";
  // SIGKILL ends the stopped child, which SIGTERM could not while it is stopped.
  stuck.Kill(SIGKILL);
  for (size_t i = 0; i < clients.size(); ++i) clients[i]->Unsubscribe(ids[i]);
}

}  // namespace
}  // namespace tagdepot_test
