/*
 * Checks end to end that a value written into the toolkit's cache is what a client of the same
 * service reads back. The test creates a service, adds one real tag, and updates its cache with a
 * good 12.5. It then reads that value from the cache through IOPCClient.
 */
#include "platform/lightopc/lightopc.h"

#include <gtest/gtest.h>

#include "platform/lightopc/opc_client.h"

namespace {

TEST(Toolkit, PublishedValueIsReadByAClient) {
  loDriver driver{};
  driver.branchSeparator = L'.';
  loService* service = nullptr;
  ASSERT_EQ(loServiceCreate(&service, &driver, 10), 0);
  VARIANT initial;
  VariantInit(&initial);
  initial.vt = VT_R4;
  loTagId id = 0;
  ASSERT_EQ(loAddRealTag_aW(service, &id, 7, L"B1.G1.Temp_57", 0, OPC_READABLE, &initial, -1.0, 100.0), 0);
  // A nonzero id is taken as the sign that the tag was added.
  ASSERT_NE(id, 0u);
  loTagValue record{};
  record.value.vt = VT_R4;
  record.value.fltVal = 12.5f;
  record.quality = OPC_QUALITY_GOOD;
  record.tagId = id;
  // The call returns the number of records it applied: one here.
  EXPECT_EQ(loCacheUpdate(service, 1, &record, nullptr), 1);

  IUnknown* unknown = nullptr;
  ASSERT_EQ(loClientCreate_agg(service, &unknown, nullptr, nullptr, 0, nullptr, nullptr, nullptr), 0);
  IOPCClient* client = nullptr;
  ASSERT_EQ(unknown->QueryInterface(IID_IOPCClient, reinterpret_cast<void**>(&client)), S_OK);
  // Only the IOPCClient reference is kept; the IUnknown from creation is released at once.
  unknown->Release();
  const wchar_t* names[] = {L"B1.G1.Temp_57"};
  std::vector<OpcItemResult> results;
  ASSERT_EQ(client->AddItems(1, names, nullptr, &results), S_OK);
  EXPECT_EQ(results[0].canonicalType, VT_R4);
  std::vector<OpcItemState> states;
  ASSERT_EQ(client->Read(OpcDataSource::kCache, 1, &results[0].serverHandle, &states), S_OK);
  EXPECT_EQ(states[0].value.get()->fltVal, 12.5f);
  EXPECT_EQ(states[0].quality, OPC_QUALITY_GOOD);
  client->Release();
  EXPECT_EQ(loServiceDestroy(service), 0);
}

}  // namespace
