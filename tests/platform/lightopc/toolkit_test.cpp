// The toolkit's client object, in-process: created through the test server's
// registered class factory as an OPC client in this process would.
#include "platform/lightopc/lightopc.h"

#include <gtest/gtest.h>

#include <thread>

#include "cbl/clock.h"
#include "platform/lightopc/client.h"
#include "platform/lightopc/opc_client.h"
#include "test_server.h"
#include "tests/support/poll.h"

namespace {

using namespace opctest;

// The client is released in TearDown, before the members are destroyed, so the server and its
// service outlive it.
class ToolkitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Registered in-process only; every client here lives in this process.
    ASSERT_EQ(m_server.Register(CLSCTX_INPROC_SERVER), S_OK);
    m_client = Create();
    ASSERT_NE(m_client, nullptr);
  }
  void TearDown() override {
    if (m_client != nullptr) m_client->Release();
  }

  // Uses EXPECT rather than ASSERT so it can return nullptr, leaving the caller to check.
  IOPCClient* Create() {
    IOPCClient* client = nullptr;
    HRESULT hr =
        CoCreateInstance(kTestClsid, nullptr, CLSCTX_INPROC_SERVER, IID_IOPCClient, reinterpret_cast<void**>(&client));
    EXPECT_EQ(hr, S_OK) << platform::com::HResultText(hr);
    return client;
  }

  // Adds the items and returns their server handles (every add must succeed).
  std::vector<OPCHANDLE> Add(std::initializer_list<const wchar_t*> names, const VARTYPE* types = nullptr) {
    std::vector<const wchar_t*> list(names);
    std::vector<OpcItemResult> results;
    EXPECT_EQ(m_client->AddItems(static_cast<unsigned>(list.size()), list.data(), types, &results), S_OK);
    std::vector<OPCHANDLE> handles;
    for (const OpcItemResult& result : results) handles.push_back(result.serverHandle);
    return handles;
  }

  // at(0) throws instead of reading past the end if Read returned no state.
  OpcItemState ReadOne(OPCHANDLE handle) {
    std::vector<OpcItemState> states;
    m_client->Read(OpcDataSource::kCache, 1, &handle, &states);
    return states.at(0);
  }

  TestServer m_server;
  // Outlives the client, which may hold it until TearDown.
  RecordingCallback m_callback;
  IOPCClient* m_client = nullptr;
};

TEST_F(ToolkitTest, StatusReportsVendorStateAndTags) {
  OpcServerStatus status;
  ASSERT_EQ(m_client->GetStatus(&status), S_OK);
  EXPECT_EQ(status.vendorName, L"Test OPC Server");
  EXPECT_EQ(status.versionMajor, 3);
  EXPECT_EQ(status.versionMinor, 2);
  EXPECT_EQ(status.buildNumber, 1);
  EXPECT_EQ(status.serverState, OPC_STATUS_RUNNING);
  EXPECT_EQ(status.tagCount, TestTags().size());
  // lastUpdateTime stays zero until the first publish.
  EXPECT_EQ(platform::com::FileTimeToTicks(status.lastUpdateTime), 0u) << "nothing published yet";
  m_server.PublishR8(kTemp, 1.0);
  ASSERT_EQ(m_client->GetStatus(&status), S_OK);
  EXPECT_NE(platform::com::FileTimeToTicks(status.lastUpdateTime), 0u);
  lo_del_cfg(m_server.service(), m_server.tagId(kCount));
  ASSERT_EQ(m_client->GetStatus(&status), S_OK);
  // Deleting one tag lowers the reported count from 7 to 6.
  EXPECT_EQ(status.tagCount, TestTags().size() - 1);

  // Sets the state of this one client only; the status then reports SUSPENDED.
  ASSERT_EQ(loSetState(m_server.service(), m_client, loOP_STATE, OPC_STATUS_SUSPENDED, nullptr), 0);
  ASSERT_EQ(m_client->GetStatus(&status), S_OK);
  EXPECT_EQ(status.serverState, OPC_STATUS_SUSPENDED);
  // An operation code or state value the toolkit does not accept, and an object that is not one of
  // its clients, are all refused with E_INVALIDARG.
  EXPECT_EQ(loSetState(m_server.service(), m_client, 0x40, 1, nullptr), E_INVALIDARG);
  EXPECT_EQ(loSetState(m_server.service(), m_client, loOP_STATE, 9, nullptr), E_INVALIDARG);
  int stranger = 0;
  EXPECT_EQ(loSetState(m_server.service(), reinterpret_cast<IUnknown*>(&stranger), loOP_STATE, 1, nullptr),
            E_INVALIDARG);
}

// A device read goes to ReadTags first. Count is answered there with 777, and Temp falls back to
// the cache value 5.0.
TEST_F(ToolkitTest, DeviceReadAsksTheDriverFirst) {
  std::vector<OPCHANDLE> handles = Add({L"Plant.Line1.Count", L"Plant.Line1.Temp"});
  m_server.PublishR8(kTemp, 5.0);
  std::vector<OpcItemState> states;
  ASSERT_EQ(m_client->Read(OpcDataSource::kDevice, 2, handles.data(), &states), S_OK);
  EXPECT_EQ(states[0].value.get()->lVal, 777) << "from the driver";
  EXPECT_EQ(states[1].value.get()->fltVal, 5.0f) << "left to the cache";
  ASSERT_EQ(m_client->Read(OpcDataSource::kCache, 1, handles.data(), &states), S_OK);
  // The cache still holds Count's initial value of 0, because a device answer is not stored.
  EXPECT_EQ(states[0].value.get()->lVal, 0) << "a cache read does not ask the driver";
}

// The service's size argument is only a hint: created with 0, it still takes over 2000 tags.
TEST(ToolkitCalls, RefuseBadArguments) {
  loDriver driver{};
  loService* service = nullptr;
  EXPECT_EQ(loServiceCreate(nullptr, &driver, 1), E_INVALIDARG);
  EXPECT_EQ(loServiceCreate(&service, nullptr, 1), E_INVALIDARG);
  ASSERT_EQ(loServiceCreate(&service, &driver, 0), 0) << "the size is a hint";
  platform::com::Variant value;
  value.get()->vt = VT_I4;
  loTagId id = 99;
  std::wstring longest(255, L'x');
  // Names may be up to 255 wide characters long. 256 characters, or an empty name, are refused,
  // and a refused add sets the id to 0.
  EXPECT_EQ(loAddRealTag_aW(service, &id, 1, longest.c_str(), 0, 3, value.get(), 0, 0), 0);
  std::wstring tooLong(256, L'y');
  EXPECT_EQ(loAddRealTag_aW(service, &id, 1, tooLong.c_str(), 0, 3, value.get(), 0, 0), E_INVALIDARG);
  EXPECT_EQ(id, 0u);
  EXPECT_EQ(loAddRealTag_aW(service, &id, 1, L"", 0, 3, value.get(), 0, 0), E_INVALIDARG);
  ASSERT_EQ(loAddRealTag_aW(service, &id, 1, L"T", 0, 3, value.get(), 0, 0), 0);
  loTagId again = 0;
  // A second tag with an existing name is refused, even under another handle.
  EXPECT_EQ(loAddRealTag_aW(service, &again, 2, L"T", 0, 3, value.get(), 0, 0), OPC_E_DUPLICATENAME);
  for (int i = 0; i < 2000; ++i) {
    loTagId more = 0;
    std::wstring name = L"More" + std::to_wstring(i);
    ASSERT_EQ(loAddRealTag_aW(service, &more, 10 + i, name.c_str(), 0, 3, value.get(), 0, 0), 0);
  }
  // Deleting the same id twice fails the second time, and deleting frees the name for reuse.
  EXPECT_EQ(lo_del_cfg(service, id), 0);
  EXPECT_EQ(lo_del_cfg(service, id), E_INVALIDARG);
  EXPECT_EQ(loAddRealTag_aW(service, &again, 2, L"T", 0, 3, value.get(), 0, 0), 0) << "the name is free again";
  // Records for unknown or deleted tags, or of unsupported types, are skipped.
  loTagValue records[3] = {};
  records[0].tagId = id;
  records[1].tagId = 123456;
  records[2].tagId = again;
  records[2].value.vt = 0x2003;
  // The deleted and the unknown id are skipped. The type the toolkit does not support is kept as a
  // bad-quality record, so the call counts 1.
  EXPECT_EQ(loCacheUpdate(service, 3, records, nullptr), 1) << "the bad type is taken as a bad quality";
  EXPECT_EQ(loServiceDestroy(service), 0);
  EXPECT_EQ(loServiceDestroy(nullptr), E_INVALIDARG);

  platform::com::Variant text, number;
  text.get()->vt = VT_BSTR;
  text.get()->bstrVal = SysAllocString(L"12");
  // A plain BSTR "12" converts to VT_UI4 12.
  EXPECT_EQ(lo_variant_changetype_array(number.get(), text.get(), LOCALE_USER_DEFAULT, 0, VT_UI4), S_OK);
  EXPECT_EQ(number.get()->ulVal, 12u);
}

// Names are split at the '.' separator. Plant_State has none, so it is a leaf at the root. The
// expected lists are alphabetical (Count, Running, Temp), not in table order. A flat browse lists
// every leaf below the branch by full id. "Plan" is only a prefix of a branch, so it is an unknown
// path.
TEST_F(ToolkitTest, BrowsesTreeSplitAtSeparatorAndFlat) {
  struct Case {
    const wchar_t* branch;
    OpcBrowseKind kind;
    HRESULT result;
    std::vector<std::wstring> itemIds;
  };
  const Case cases[] = {
      {L"", OpcBrowseKind::kBranches, S_OK, {L"Plant"}},
      {L"", OpcBrowseKind::kLeaves, S_OK, {L"Plant_State"}},
      {L"Plant", OpcBrowseKind::kBranches, S_OK, {L"Plant.Line1", L"Plant.Line2"}},
      {L"Plant.Line1",
       OpcBrowseKind::kLeaves,
       S_OK,
       {L"Plant.Line1.Count", L"Plant.Line1.Running", L"Plant.Line1.Temp"}},
      {L"Plant.Line2", OpcBrowseKind::kBranches, S_OK, {}},
      {L"Plant",
       OpcBrowseKind::kFlat,
       S_OK,
       {L"Plant.Line1.Count", L"Plant.Line1.Running", L"Plant.Line1.Temp", L"Plant.Line2.Level", L"Plant.Line2.Name",
        L"Plant.Line2.Total"}},
      {L"Plan", OpcBrowseKind::kFlat, OPC_E_UNKNOWNPATH, {}},
      {L"Plant.Line3", OpcBrowseKind::kLeaves, OPC_E_UNKNOWNPATH, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(platform::com::WideToUtf8(c.branch) + " " + std::to_string(static_cast<int>(c.kind)));
    std::vector<OpcBrowseElement> elements;
    EXPECT_EQ(m_client->Browse(c.branch, c.kind, &elements), c.result);
    std::vector<std::wstring> ids;
    for (const OpcBrowseElement& e : elements) ids.push_back(e.itemId);
    EXPECT_EQ(ids, c.itemIds);
  }
  std::vector<OpcBrowseElement> elements;
  ASSERT_EQ(m_client->Browse(L"Plant", OpcBrowseKind::kBranches, &elements), S_OK);
  // name is the last segment and itemId is the full path.
  EXPECT_EQ(elements[0].name, L"Line1");
  EXPECT_TRUE(elements[0].isBranch);
}

TEST_F(ToolkitTest, AddAndValidateGiveHandleTypeAndRights) {
  const wchar_t* names[] = {L"Plant.Line1.Temp", L"Plant.Line1.Count", L"Plant.Nope", L""};
  std::vector<OpcItemResult> results;
  // S_FALSE means at least one item failed. An unknown name gives OPC_E_UNKNOWNITEMID; an empty
  // name is malformed and gives OPC_E_INVALIDITEMID.
  ASSERT_EQ(m_client->ValidateItems(4, names, nullptr, &results), S_FALSE);
  EXPECT_EQ(results[0].error, S_OK);
  EXPECT_EQ(results[0].serverHandle, 0u) << "validation adds nothing";
  EXPECT_EQ(results[0].canonicalType, VT_R4);
  EXPECT_EQ(results[0].accessRights, OPC_READABLE | OPC_WRITEABLE);
  EXPECT_EQ(results[1].canonicalType, VT_I4);
  EXPECT_EQ(results[1].accessRights, OPC_READABLE);
  EXPECT_EQ(results[2].error, OPC_E_UNKNOWNITEMID);
  EXPECT_EQ(results[3].error, OPC_E_INVALIDITEMID);

  // Adding gives distinct nonzero handles to the items that succeed and 0 to the unknown one.
  ASSERT_EQ(m_client->AddItems(4, names, nullptr, &results), S_FALSE);
  EXPECT_NE(results[0].serverHandle, 0u);
  EXPECT_NE(results[1].serverHandle, results[0].serverHandle);
  EXPECT_EQ(results[2].serverHandle, 0u);
  // A requested type the toolkit does not support fails the add with OPC_E_BADTYPE.
  const VARTYPE badType[] = {0x2000};
  ASSERT_EQ(m_client->AddItems(1, names, badType, &results), S_FALSE);
  EXPECT_EQ(results[0].error, OPC_E_BADTYPE);
}

TEST_F(ToolkitTest, ReadsCacheWithQualityTimeAndRequestedType) {
  const VARTYPE types[] = {VT_EMPTY, VT_BSTR, VT_I2};
  // Temp is added twice as two separate items, one in its canonical type and one as BSTR; Total is
  // asked for as VT_I2.
  std::vector<OPCHANDLE> handles = Add({L"Plant.Line1.Temp", L"Plant.Line1.Temp", L"Plant.Line2.Total"}, types);
  OpcItemState before = ReadOne(handles[0]);
  EXPECT_EQ(before.quality, OPC_QUALITY_BAD) << "nothing published yet";

  m_server.PublishR8(kTemp, 21.5, OPC_QUALITY_COMM_FAILURE);
  VARIANT total;
  VariantInit(&total);
  total.vt = VT_UI8;
  total.ullVal = 70000;  // too large for the VT_I2 asked for
  m_server.Publish(kTotal, total);

  std::vector<OpcItemState> states;
  int convertsBefore = m_server.convertCalls();
  // S_FALSE because the Total item fails.
  ASSERT_EQ(m_client->Read(OpcDataSource::kCache, 3, handles.data(), &states), S_FALSE);
  EXPECT_EQ(states[0].value.get()->vt, VT_R4) << "a VT_R8 publish is stored in the tag's type";
  EXPECT_EQ(states[0].value.get()->fltVal, 21.5f);
  EXPECT_EQ(states[0].quality, OPC_QUALITY_COMM_FAILURE);
  EXPECT_NE(platform::com::FileTimeToTicks(states[0].timestamp), 0u);
  EXPECT_EQ(states[1].value.get()->vt, VT_BSTR);
  EXPECT_EQ(ValueText(*states[1].value.get()), L"21.5");
  // 70000 exceeds the VT_I2 maximum of 32767, so the conversion overflows and the item reads as
  // bad.
  EXPECT_EQ(states[2].error, DISP_E_OVERFLOW);
  EXPECT_EQ(states[2].quality, OPC_QUALITY_BAD);
  EXPECT_GT(m_server.convertCalls(), convertsBefore) << "conversions go through the driver";

  OPCHANDLE bogus = 999;
  ASSERT_EQ(m_client->Read(OpcDataSource::kCache, 1, &bogus, &states), S_FALSE);
  EXPECT_EQ(states[0].error, OPC_E_INVALIDHANDLE);
  // After its tag is deleted, the item's handle is still valid, but the item answers as an unknown
  // item.
  lo_del_cfg(m_server.service(), m_server.tagId(kTemp));
  EXPECT_EQ(ReadOne(handles[0]).error, OPC_E_UNKNOWNITEMID);
}

TEST_F(ToolkitTest, WriteGivesPerItemResultsAndMasterResult) {
  // Level appears twice, at handles[1] and handles[4]; each is a separate item with its own
  // result.
  std::vector<OPCHANDLE> handles = Add({L"Plant.Line1.Count", L"Plant.Line2.Level", L"Plant.Line2.Name",
                                        L"Plant.Line1.Running", L"Plant.Line2.Level", L"Plant_State"});
  struct Item {
    const wchar_t* text;
    HRESULT expected;
  };
  // Values sent as text; the tag's own type is reached by conversion.
  const Item items[] = {
      {L"5", OPC_E_BADRIGHTS},      // read-only
      {L"101", OPC_E_RANGE},        // the driver refuses it
      {L"hello", S_OK},             // written by the toolkit
      {L"true", S_OK},              // text to VT_BOOL
      {L"42", S_OK},                // within the driver's range
      {L"70000", DISP_E_OVERFLOW},  // does not fit VT_UI2
  };
  // The Variant wrappers own the BSTRs. raw holds struct copies that point at the same strings,
  // for the plain array that Write takes, so values must live until Write returns.
  std::vector<platform::com::Variant> values(std::size(items));
  for (size_t i = 0; i < std::size(items); ++i) {
    values[i].get()->vt = VT_BSTR;
    values[i].get()->bstrVal = SysAllocString(items[i].text);
  }
  std::vector<VARIANT> raw;
  for (auto& v : values) raw.push_back(*v.get());
  std::vector<HRESULT> errors;
  // S_FALSE because three of the six items fail.
  ASSERT_EQ(m_client->Write(static_cast<unsigned>(raw.size()), handles.data(), raw.data(), &errors), S_FALSE);
  for (size_t i = 0; i < std::size(items); ++i) {
    EXPECT_EQ(errors[i], items[i].expected) << i << ": " << platform::com::HResultText(errors[i]);
  }
  EXPECT_EQ(ValueText(*ReadOne(handles[2]).value.get()), L"hello");
  EXPECT_EQ(ReadOne(handles[3]).value.get()->boolVal, VARIANT_TRUE);
  EXPECT_EQ(ReadOne(handles[4]).value.get()->iVal, 42);
  EXPECT_EQ(ReadOne(handles[4]).quality, OPC_QUALITY_GOOD);
  // The driver saw every writable item with the value as the client sent it,
  // and never the read-only one.
  std::vector<SeenWrite> seen = m_server.seenWrites();
  // Five writes: every item except read-only Count. They include the refused 101 and Plant_State's
  // 70000, which reached the driver still as text before its conversion failed.
  ASSERT_EQ(seen.size(), 5u);
  for (const SeenWrite& write : seen) {
    EXPECT_NE(write.handle, kCount);
    EXPECT_EQ(write.type, VT_BSTR);
  }

  // All good: master S_OK. A tag the driver writes itself keeps its value.
  std::vector<OPCHANDLE> temp = Add({L"Plant.Line1.Temp"});
  VARIANT r8;
  VariantInit(&r8);
  r8.vt = VT_R8;
  r8.dblVal = 12.5;
  // WriteTags publishes 12.5 × 2 = 25 and clears tagId, so the toolkit does not overwrite it with
  // 12.5.
  ASSERT_EQ(m_client->Write(1, temp.data(), &r8, &errors), S_OK);
  EXPECT_EQ(errors[0], S_OK);
  EXPECT_EQ(ReadOne(temp[0]).value.get()->fltVal, 25.0f) << "the driver's own write, not the toolkit's";
}

TEST_F(ToolkitTest, SubscriptionSeesOneChangeOnce) {
  std::vector<OPCHANDLE> handles = Add({L"Plant.Line1.Temp", L"Plant.Line2.Name"});
  m_server.PublishR8(kTemp, 1.0);
  const OPCHANDLE clientHandles[] = {101, 102};
  DWORD id = 0, rate = 0;
  // Client handles 101 and 102 come back in the callback in place of the server handles.
  ASSERT_EQ(m_client->Subscribe(20, 2, handles.data(), clientHandles, &m_callback, &id, &rate), S_OK);
  EXPECT_EQ(rate, 20u);
  ASSERT_TRUE(m_callback.WaitForCalls(1));
  std::vector<RecordingCallback::Change> initial = m_callback.changes();
  // The first delivery carries both items, including the never-published Name. That makes 2
  // changes in 1 call.
  ASSERT_EQ(initial.size(), 2u) << "the first delivery carries every item";
  EXPECT_EQ(initial[0].clientHandle, 101u);
  EXPECT_EQ(initial[0].value, L"1");

  // The same value again and again is no change; a new value is one.
  for (int i = 0; i < 5; ++i) m_server.PublishR8(kTemp, 1.0);
  m_server.PublishR8(kTemp, 2.0);
  for (int i = 0; i < 5; ++i) m_server.PublishR8(kTemp, 2.0);
  ASSERT_TRUE(m_callback.WaitForCalls(2));
  // A quality change alone is a change too.
  m_server.PublishR8(kTemp, 2.0, OPC_QUALITY_COMM_FAILURE);
  ASSERT_TRUE(m_callback.WaitForCalls(3));
  // Give a wrongly repeated delivery the time to show up.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::vector<RecordingCallback::Change> all = m_callback.changes();
  // 4 changes = 2 from the initial delivery, 1 from the value 2, and 1 from the quality change.
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[2].clientHandle, 101u);
  EXPECT_EQ(all[2].value, L"2");
  EXPECT_EQ(all[2].quality, OPC_QUALITY_GOOD);
  EXPECT_EQ(all[3].quality, OPC_QUALITY_COMM_FAILURE);

  ASSERT_EQ(m_client->Unsubscribe(id), S_OK);
  m_server.PublishR8(kTemp, 3.0);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Still 3 calls, so the publish of 3.0 after Unsubscribe was not delivered. A second Unsubscribe
  // of the same id is refused.
  EXPECT_EQ(m_callback.calls(), 3) << "nothing after Unsubscribe";
  EXPECT_EQ(m_client->Unsubscribe(id), E_INVALIDARG);
}

TEST_F(ToolkitTest, ManyChangesWithinOnePeriodArriveAsOneDelivery) {
  // Periods run four times faster: 400 clock ms pass in 100 ms.
  cbl::SetClock(std::make_shared<cbl::ScaledClock>(4.0));
  // Restores the real clock on every exit, including a failed ASSERT.
  struct RealClockAfterwards {
    ~RealClockAfterwards() { cbl::SetClock(std::make_shared<cbl::ScaledClock>(1.0)); }
  } realClockAfterwards;
  std::vector<OPCHANDLE> handles = Add({L"Plant.Line1.Temp"});
  DWORD id = 0, rate = 0;
  ASSERT_EQ(m_client->Subscribe(400, 1, handles.data(), nullptr, &m_callback, &id, &rate), S_OK);
  ASSERT_TRUE(m_callback.WaitForCalls(1));
  // All 20 publishes land within one 400 ms period.
  for (int i = 1; i <= 20; ++i) m_server.PublishR8(kTemp, i);
  ASSERT_TRUE(m_callback.WaitForCalls(2));
  // 600 clock ms is about 150 real ms at the 4× scale, time for any extra delivery to show up.
  cbl::SleepClockMs(600);
  std::vector<RecordingCallback::Change> all = m_callback.changes();
  // The initial delivery plus at most two for the burst.
  ASSERT_LE(all.size(), 3u) << "at most one delivery per period";
  EXPECT_EQ(all.back().value, L"20") << "the latest value wins";
}

TEST_F(ToolkitTest, FasterRateThanTheMinimumIsRevised) {
  std::vector<OPCHANDLE> handles = Add({L"Plant.Line1.Temp"});
  DWORD id = 0, rate = 0;
  // 1 ms is below the toolkit's minimum, so the rate is revised to 10 and the call returns the
  // success code OPC_S_UNSUPPORTEDRATE.
  EXPECT_EQ(m_client->Subscribe(1, 1, handles.data(), nullptr, &m_callback, &id, &rate), OPC_S_UNSUPPORTEDRATE);
  EXPECT_EQ(rate, 10u);
  OPCHANDLE bogus = 77;
  // A handle that was never added makes Subscribe fail with E_INVALIDARG.
  EXPECT_EQ(m_client->Subscribe(100, 1, &bogus, nullptr, &m_callback, &id, &rate), E_INVALIDARG);
}

TEST_F(ToolkitTest, FirstDeliveryComesAtOnceEvenAtTheSlowestRate) {
  std::vector<OPCHANDLE> handles = Add({L"Plant.Line1.Temp"});
  DWORD id = 0, rate = 0;
  // The largest DWORD rate is accepted unchanged.
  ASSERT_EQ(m_client->Subscribe(0xFFFFFFFF, 1, handles.data(), nullptr, &m_callback, &id, &rate), S_OK);
  EXPECT_EQ(rate, 0xFFFFFFFFu);
  EXPECT_TRUE(m_callback.WaitForCalls(1)) << "the first delivery does not wait a period";
}

TEST_F(ToolkitTest, TwoClientsCountedAndOneLeavingIsReportedWithItsLabel) {
  IOPCClient* second = Create();
  ASSERT_NE(second, nullptr);
  // The fixture's client is #1, so this one is #2.
  EXPECT_EQ(m_server.clientCount(), 2);
  second->Release();
  EXPECT_EQ(m_server.clientCount(), 1);
  std::vector<std::wstring> labels = m_server.finishedLabels();
  ASSERT_EQ(labels.size(), 1u);
  // Releasing the second client runs Finished, which records "#2 " followed by the user part.
  EXPECT_EQ(labels[0].substr(0, 3), L"#2 ") << "the second client's label, with its user";
  EXPECT_GT(labels[0].size(), 3u);
}

TEST_F(ToolkitTest, DestroyedServiceShutsItsClientsDown) {
  std::vector<OPCHANDLE> handles = Add({L"Plant.Line1.Temp"});
  DWORD id = 0;
  ASSERT_EQ(m_client->Subscribe(50, 1, handles.data(), nullptr, &m_callback, &id, nullptr), S_OK);
  // The subscribed client gets OnShutdown and Finished runs, bringing the count to 0. The fixture
  // still holds m_client and releases it in TearDown.
  m_server.DestroyService();
  EXPECT_EQ(m_callback.shutdownReason(), L"Service destroyed");
  EXPECT_EQ(m_server.clientCount(), 0) << "the client finished with its service";
  OpcServerStatus status;
  // After the service is gone, every call on the client answers RPC_E_DISCONNECTED.
  EXPECT_EQ(m_client->GetStatus(&status), RPC_E_DISCONNECTED);
  std::vector<OpcItemState> states;
  EXPECT_EQ(m_client->Read(OpcDataSource::kCache, 1, handles.data(), &states), RPC_E_DISCONNECTED);
}

// A minimal outer object that forwards IOPCClient to the inner one.
struct Outer final : IUnknown {
  IUnknown* inner = nullptr;
  // Starts at 1 for the stack object. Release never deletes anything.
  int refs = 1;
  // QueryInterface returns itself only for IUnknown and passes every other interface to the inner
  // object.
  HRESULT QueryInterface(REFIID iid, void** out) override {
    if (iid == IID_IUnknown) {
      *out = this;
      ++refs;
      return S_OK;
    }
    return inner->QueryInterface(iid, out);
  }
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override { return --refs; }
};

// Makes an aggregated client of the test server with `outer`; its inner
// IUnknown goes to outer->inner.
void CreateAggregated(Outer* outer) {
  IClassFactory* factory = nullptr;
  ASSERT_EQ(CoGetClassObject(kTestClsid, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                             reinterpret_cast<void**>(&factory)),
            S_OK);
  void* out = nullptr;
  // With an outer object, asking for anything but IUnknown is refused.
  EXPECT_EQ(factory->CreateInstance(outer, IID_IOPCClient, &out), CLASS_E_NOAGGREGATION);
  ASSERT_EQ(factory->CreateInstance(outer, IID_IUnknown, &out), S_OK);
  outer->inner = static_cast<IUnknown*>(out);
  factory->Release();
}

TEST_F(ToolkitTest, AggregatedClientHandsOutItsInnerUnknown) {
  Outer outer;
  ASSERT_NO_FATAL_FAILURE(CreateAggregated(&outer));
  IOPCClient* viaOuter = nullptr;
  ASSERT_EQ(outer.QueryInterface(IID_IOPCClient, reinterpret_cast<void**>(&viaOuter)), S_OK);
  int before = outer.refs;
  IUnknown* back = nullptr;
  // Asking the aggregated IOPCClient for IUnknown must land on the outer object and add to its
  // count.
  ASSERT_EQ(viaOuter->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&back)), S_OK);
  EXPECT_EQ(back, &outer) << "an aggregated object's IUnknown is the outer one";
  EXPECT_EQ(outer.refs, before + 1);
  OpcServerStatus status;
  EXPECT_EQ(viaOuter->GetStatus(&status), S_OK);
  // Two clients: the fixture's and the aggregated one.
  EXPECT_EQ(m_server.clientCount(), 2);
  // The outer holds the only inner reference; releasing it ends the aggregated client, and the
  // count drops to 1.
  outer.inner->Release();
  EXPECT_EQ(m_server.clientCount(), 1);
}

// The toolkit's own short-lived references to a client (state changes,
// service destroy) go to the client object, never to its outer object.
TEST_F(ToolkitTest, StateChangeAndDestroyLeaveTheOuterObjectsCountAlone) {
  Outer outer;
  ASSERT_NO_FATAL_FAILURE(CreateAggregated(&outer));
  const int before = outer.refs;
  // A null client applies the state to every client, including the aggregated one.
  ASSERT_EQ(loSetState(m_server.service(), nullptr, loOP_STATE, OPC_STATUS_SUSPENDED, "paused"), 0);
  EXPECT_EQ(outer.refs, before);
  m_server.DestroyService();
  EXPECT_EQ(outer.refs, before);
  EXPECT_EQ(m_server.clientCount(), 0);
  // The destroyed service left the inner object's count alone, so this release is the last one.
  EXPECT_EQ(outer.inner->Release(), 0u) << "the outer object held the client's last reference";
}

// --- the namespace while clients are attached ------------------------------

using Renamed = std::pair<std::wstring, std::wstring>;

TEST_F(ToolkitTest, TagsAddedRenamedAndDeletedWhileASubscriptionRuns) {
  std::vector<OPCHANDLE> handles = Add({L"Plant.Line1.Temp", L"Plant.Line2.Name"});
  DWORD id = 0;
  // Subscribed at 10 ms on both Temp and Name before the namespace changes.
  ASSERT_EQ(m_client->Subscribe(10, 2, handles.data(), nullptr, &m_callback, &id, nullptr), S_OK);
  ASSERT_TRUE(m_callback.WaitForCalls(1));

  platform::com::Variant initial;
  initial.get()->vt = VT_I4;
  loTagId added = 0;
  ASSERT_EQ(loAddRealTag_aW(m_server.service(), &added, 99, L"Plant.Line3.New", 0, OPC_READABLE, initial.get(), 0, 1),
            0);
  ASSERT_EQ(lo_rename_tag(m_server.service(), m_server.tagId(kTemp), L"Plant.Line1.Temperature"), 0);
  const loTagId nameId = m_server.tagId(kName);
  ASSERT_EQ(lo_del_cfg(m_server.service(), nameId), 0);
  // Namespace notices arrive asynchronously, so this polls until all three kinds are in.
  ASSERT_TRUE(test_support::PollUntil(
      [&] {
        const OpcNamespaceChange seen = m_callback.namespaceChanges();
        return !seen.added.empty() && !seen.renamed.empty() && !seen.removed.empty();
      },
      std::chrono::seconds(5)));
  const OpcNamespaceChange seen = m_callback.namespaceChanges();
  EXPECT_EQ(seen.added, std::vector<std::wstring>{L"Plant.Line3.New"});
  EXPECT_EQ(seen.removed, std::vector<std::wstring>{L"Plant.Line2.Name"});
  EXPECT_EQ(seen.renamed, (std::vector<Renamed>{{L"Plant.Line1.Temp", L"Plant.Line1.Temperature"}}));

  // The renamed tag keeps its id, its subscribers and its items; only the
  // new name finds it from now on.
  m_server.PublishR8(kTemp, 5.0);
  ASSERT_TRUE(test_support::PollUntil(
      [&] {
        for (const auto& change : m_callback.changes()) {
          if (change.value == L"5") return true;
        }
        return false;
      },
      std::chrono::seconds(5)));
  std::vector<OpcItemResult> results;
  const wchar_t* names[] = {L"Plant.Line1.Temp", L"Plant.Line1.Temperature", L"Plant.Line3.New", L"Plant.Line2.Name"};
  // S_FALSE because the old name and the deleted name fail.
  ASSERT_EQ(m_client->ValidateItems(4, names, nullptr, &results), S_FALSE);
  EXPECT_EQ(results[0].error, OPC_E_UNKNOWNITEMID);
  EXPECT_EQ(results[1].error, S_OK);
  EXPECT_EQ(results[2].error, S_OK);
  EXPECT_EQ(results[3].error, OPC_E_UNKNOWNITEMID);

  // The deleted tag: its subscriber saw it go bad; read, write and a new
  // subscription of its item answer OPC_E_UNKNOWNITEMID.
  bool sawGone = false;
  // The deleted tag's subscriber received a change that carried OPC_E_UNKNOWNITEMID.
  for (const auto& change : m_callback.changes()) sawGone |= change.error == OPC_E_UNKNOWNITEMID;
  EXPECT_TRUE(sawGone);
  EXPECT_EQ(ReadOne(handles[1]).error, OPC_E_UNKNOWNITEMID);
  platform::com::Variant text;
  text.get()->vt = VT_BSTR;
  text.get()->bstrVal = SysAllocString(L"x");
  std::vector<HRESULT> errors;
  EXPECT_EQ(m_client->Write(1, &handles[1], text.get(), &errors), S_FALSE);
  EXPECT_EQ(errors.at(0), OPC_E_UNKNOWNITEMID);
  DWORD second = 0;
  EXPECT_EQ(m_client->Subscribe(10, 1, &handles[1], nullptr, &m_callback, &second, nullptr), OPC_E_UNKNOWNITEMID);

  // Its name is free again, its id is not.
  loTagId again = 0;
  // A new tag may reuse the deleted name but gets a different id. The old id stays unusable:
  // renaming it is refused, and so is renaming onto a name already taken.
  ASSERT_EQ(loAddRealTag_aW(m_server.service(), &again, 98, L"Plant.Line2.Name", 0, OPC_READABLE, initial.get(), 0, 1),
            0);
  EXPECT_NE(again, nameId);
  EXPECT_EQ(lo_rename_tag(m_server.service(), nameId, L"Plant.Line2.Other"), E_INVALIDARG);
  EXPECT_EQ(lo_rename_tag(m_server.service(), added, L"Plant.Line2.Name"), OPC_E_DUPLICATENAME);
}

TEST_F(ToolkitTest, RemovedItemsLeaveTheClientAndLimitsAnswerClearly) {
  const OPCHANDLE first = Add({L"Plant.Line1.Temp"}).at(0);
  std::vector<HRESULT> errors;
  ASSERT_EQ(m_client->RemoveItems(1, &first, &errors), S_OK);
  // A removed handle is invalid, and removing it again returns S_FALSE.
  EXPECT_EQ(ReadOne(first).error, OPC_E_INVALIDHANDLE);
  EXPECT_EQ(m_client->RemoveItems(1, &first, &errors), S_FALSE);
  EXPECT_NE(Add({L"Plant.Line1.Temp"}).at(0), first) << "a removed handle is not given out again";

  // One item short of the limit is held already: of two more, one fails.
  std::vector<const wchar_t*> many(platform::lightopc::detail::kMaxItemsPerClient, L"Plant.Line1.Count");
  std::vector<OpcItemResult> results;
  ASSERT_EQ(m_client->AddItems(static_cast<unsigned>(many.size()), many.data(), nullptr, &results), S_FALSE);
  EXPECT_EQ(results.front().error, S_OK);
  EXPECT_EQ(results.back().error, CONNECT_E_ADVISELIMIT);

  const OPCHANDLE handle = results.front().serverHandle;
  std::vector<DWORD> ids;
  // Fills the subscriptions up to the limit; one more is refused. Afterwards every id is
  // unsubscribed.
  for (size_t i = 0; i < platform::lightopc::detail::kMaxSubscriptionsPerClient; ++i) {
    DWORD id = 0;
    ASSERT_EQ(m_client->Subscribe(1000, 1, &handle, nullptr, &m_callback, &id, nullptr), S_OK);
    ids.push_back(id);
  }
  DWORD refused = 0;
  EXPECT_EQ(m_client->Subscribe(1000, 1, &handle, nullptr, &m_callback, &refused, nullptr), CONNECT_E_ADVISELIMIT);
  for (DWORD id : ids) m_client->Unsubscribe(id);
}

TEST_F(ToolkitTest, AStampGivesEveryTagTheCycleTimeWithoutADelivery) {
  std::vector<OPCHANDLE> handles = Add({L"Plant.Line1.Temp", L"Plant.Line1.Count"});
  m_server.PublishR8(kTemp, 1.0);
  DWORD id = 0;
  ASSERT_EQ(m_client->Subscribe(10, 2, handles.data(), nullptr, &m_callback, &id, nullptr), S_OK);
  ASSERT_TRUE(m_callback.WaitForCalls(1));

  const FILETIME cycle = platform::com::TicksToFileTime(132000000000000000ull);
  // The stamp becomes the time stamp of every tag and the status's last update time, without a
  // delivery.
  loCacheStamp(m_server.service(), &cycle);
  for (OPCHANDLE handle : handles) {
    EXPECT_EQ(platform::com::FileTimeToTicks(ReadOne(handle).timestamp), 132000000000000000ull);
  }
  OpcServerStatus status;
  ASSERT_EQ(m_client->GetStatus(&status), S_OK);
  EXPECT_EQ(platform::com::FileTimeToTicks(status.lastUpdateTime), 132000000000000000ull);
  // A record stored after the stamp reads with its own time again.
  m_server.PublishR8(kTemp, 2.0);
  // Temp now carries its own publish time again, while Count keeps the stamp.
  EXPECT_NE(platform::com::FileTimeToTicks(ReadOne(handles[0]).timestamp), 132000000000000000ull);
  EXPECT_EQ(platform::com::FileTimeToTicks(ReadOne(handles[1]).timestamp), 132000000000000000ull);
  ASSERT_TRUE(m_callback.WaitForCalls(2));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Call 2 came from the publish of 2.0, so the stamp alone caused no delivery.
  EXPECT_EQ(m_callback.calls(), 2) << "the stamp alone is no change";
  m_client->Unsubscribe(id);
}

}  // namespace
