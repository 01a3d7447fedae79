/*
 * Implements the in-process OPC server that the tests run against. It keeps a fixed table of seven
 * tags, creates a toolkit service whose driver callbacks record writes, answer device reads and
 * perform conversions, and acts as a class factory that creates toolkit clients labeled with a
 * running number and the caller's user. The constructor adds every tag under handle = index + 1
 * and keeps the toolkit's ids in m_ids, so tagId() maps a handle to its id. Register must succeed
 * before clients are created, and destruction revokes the factory before destroying the service.
 * The file also holds a temporary per-test environment and a callback recorder that collects
 * deliveries, the shutdown reason and namespace notices under one mutex.
 */
#include "test_server.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cwchar>
#include <filesystem>

#include "cbl/process_log.h"

namespace opctest {

const CLSID kTestClsid = {0x3f1d8a52, 0x44c0, 0x4b7e, {0x8d, 0x2a, 0x61, 0x0c, 0x9e, 0x5b, 0x77, 0x10}};

// A function-local static, built once on first use; its order defines the tag handles.
const std::vector<TestTag>& TestTags() {
  static const std::vector<TestTag> tags = {
      {L"Plant.Line1.Temp", VT_R4, OPC_READABLE | OPC_WRITEABLE},
      {L"Plant.Line1.Count", VT_I4, OPC_READABLE},
      {L"Plant.Line1.Running", VT_BOOL, OPC_READABLE | OPC_WRITEABLE},
      {L"Plant.Line2.Name", VT_BSTR, OPC_READABLE | OPC_WRITEABLE},
      {L"Plant.Line2.Total", VT_UI8, OPC_READABLE | OPC_WRITEABLE},
      {L"Plant.Line2.Level", VT_I2, OPC_READABLE | OPC_WRITEABLE},
      {L"Plant_State", VT_UI2, OPC_READABLE | OPC_WRITEABLE},
  };
  return tags;
}

// Conversion goes through VariantChangeType to BSTR, so a VT_BOOL true reads as "-1". Any type
// that cannot be converted gives "<?>". SysStringLen sets the length, so a BSTR with embedded
// nulls is copied whole.
std::wstring ValueText(const VARIANT& value) {
  VARIANT text;
  VariantInit(&text);
  if (FAILED(VariantChangeType(&text, &value, 0, VT_BSTR))) return L"<?>";
  std::wstring result(text.bstrVal, SysStringLen(text.bstrVal));
  VariantClear(&text);
  return result;
}

TestServer::TestServer() {
  loDriver driver{};
  driver.flags = 0x30080;
  driver.branchSeparator = L'.';
  driver.WriteTags = &TestServer::WriteTags;
  driver.ConvertTags = &TestServer::ConvertTags;
  driver.ReadTags = &TestServer::ReadTags;
  // Each static callback finds this object again through caller->driverContext.
  driver.driverContext = this;
  // The tag count is passed as the expected size of the service.
  loServiceCreate(&m_service, &driver, static_cast<unsigned>(TestTags().size()));
  // Handles start at 1 and follow table order, which matches the TestHandle enumerators.
  loTagHandle handle = 1;
  for (const TestTag& tag : TestTags()) {
    VARIANT initial;
    VariantInit(&initial);
    initial.vt = tag.type;
    // A BSTR tag starts with an empty string instead of a null bstrVal; VariantClear below frees
    // this local string.
    if (tag.type == VT_BSTR) initial.bstrVal = SysAllocString(L"");
    loTagId id = 0;
    loAddRealTag_aW(m_service, &id, handle++, tag.name, 0, tag.access, &initial, -1.0, 100.0);
    m_ids.push_back(id);
    VariantClear(&initial);
  }
}

// Revoking first stops any new client from being created while the service is being destroyed.
TestServer::~TestServer() {
  Revoke();
  DestroyService();
}

// Clearing m_service makes a second call a no-op, so a test may destroy the service early and the
// destructor still runs safely.
void TestServer::DestroyService() {
  if (m_service != nullptr) loServiceDestroy(m_service);
  m_service = nullptr;
}

HRESULT TestServer::Register(DWORD clsctx) {
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  // On failure m_cookie is set back to 0, so Revoke skips the revoke call.
  HRESULT hr = CoRegisterClassObject(kTestClsid, this, clsctx, REGCLS_MULTIPLEUSE, &m_cookie);
  if (FAILED(hr)) m_cookie = 0;
  return hr;
}

void TestServer::Revoke() {
  if (m_cookie != 0) CoRevokeClassObject(m_cookie);
  m_cookie = 0;
}

// Builds a single cache record stamped with the current system time and maps the handle to the
// toolkit id through tagId.
void TestServer::Publish(loTagHandle handle, const VARIANT& value, WORD quality) {
  loTagValue record{};
  record.value = value;  // loCacheUpdate copies what it keeps
  record.quality = quality;
  record.tagId = tagId(handle);
  GetSystemTimeAsFileTime(&record.timestamp);
  loCacheUpdate(m_service, 1, &record, nullptr);
}

// The value is sent as VT_R8; the toolkit tests read it back in the tag's own type (VT_R4 for
// Temp).
void TestServer::PublishR8(loTagHandle handle, double value, WORD quality) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_R8;
  v.dblVal = value;
  Publish(handle, v, quality);
}

std::vector<std::wstring> TestServer::finishedLabels() {
  // Returns a copy taken under the lock, so the caller can inspect it while callbacks keep
  // appending.
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_finished;
}

std::vector<SeenWrite> TestServer::seenWrites() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_writes;
}

// A label owned by the toolkit's client until Finished gets it back.
struct ClientLabel {
  // Back-pointer that lets the static Finished reach the server's list and counter.
  TestServer* server;
  std::wstring text;
};

// Creates one toolkit client per call, labeled "#N user". For example, the second client with no
// privilege text gets "#2 {unknown}". The label is owned by the client until Finished deletes it.
HRESULT TestServer::CreateInstance(IUnknown* outer, REFIID iid, void** out) {
  if (out == nullptr) return E_INVALIDARG;
  *out = nullptr;
  // Under the COM aggregation rule, an outer object may only ask for IUnknown.
  if (outer != nullptr && !(iid == IID_IUnknown)) return CLASS_E_NOAGGREGATION;
  void* privs = nullptr;
  std::wstring user = L"{unknown}";
  if (SUCCEEDED(CoQueryClientBlanket(nullptr, nullptr, nullptr, nullptr, nullptr, &privs, nullptr)) && privs) {
    user = static_cast<const wchar_t*>(privs);
  }
  auto* label = new ClientLabel{this, L"#" + std::to_wstring(++m_clientNumber) + L" " + user};
  static const loVendorInfo vendor = {3, 2, 1, 0, "Test OPC Server"};
  IUnknown* client = nullptr;
  IUnknown* inner = nullptr;
  // The count is raised before the client exists, and a failed create undoes both the count and
  // the label.
  ++m_clients;
  int rc = loClientCreate_agg(m_service, &client, outer, &inner, 0, &vendor, &TestServer::Finished, label);
  if (rc != 0) {
    --m_clients;
    delete label;
    return E_OUTOFMEMORY;
  }
  // Aggregated case: the inner IUnknown goes to the outer object as it is, with no QueryInterface.
  if (outer != nullptr) {
    *out = inner;
    return S_OK;
  }
  // Release drops the reference from creation, leaving the caller with the one QueryInterface
  // added.
  HRESULT hr = client->QueryInterface(iid, out);
  client->Release();
  if (SUCCEEDED(hr)) loSetState(m_service, client, loOP_STATE, OPC_STATUS_RUNNING, "Finished by client");
  return hr;
}

// Runs when the toolkit is done with a client: records its label, lowers the count and frees the
// label.
void TestServer::Finished(void* opaque) {
  auto* label = static_cast<ClientLabel*>(opaque);
  {
    std::lock_guard<std::mutex> lock(label->server->m_mutex);
    label->server->m_finished.push_back(label->text);
  }
  --label->server->m_clients;
  delete label;
}

// Every write is recorded as it arrives, in the type the client sent. Setting a pair's tagId to 0
// makes the toolkit leave that tag alone: a refused Level write and every Temp write. Accepted
// Level values and all other tags are stored by the toolkit.
int TestServer::WriteTags(const loCaller* caller, unsigned count, loTagPair* pairs, VARIANT* values, HRESULT* errors,
                          HRESULT* masterError) {
  auto* self = static_cast<TestServer*>(caller->driverContext);
  for (unsigned i = 0; i < count; ++i) {
    {
      std::lock_guard<std::mutex> lock(self->m_mutex);
      self->m_writes.push_back(SeenWrite{pairs[i].tagHandle, values[i].vt, ValueText(values[i])});
    }
    if (pairs[i].tagHandle == kLevel) {
      VARIANT level;
      VariantInit(&level);
      // A failed conversion or a value above 100 is refused. For example, "101" becomes
      // OPC_E_RANGE, while "42" and "-7" pass.
      if (FAILED(VariantChangeType(&level, &values[i], 0, VT_I2)) || level.iVal > 100) {
        errors[i] = OPC_E_RANGE;
        *masterError = S_FALSE;
        pairs[i].tagId = 0;
      }
    } else if (pairs[i].tagHandle == kTemp) {
      // The driver stores this one itself, scaled, to tell it from a toolkit write.
      VARIANT converted;
      VariantInit(&converted);
      HRESULT hr = VariantChangeType(&converted, &values[i], 0, VT_R4);
      if (SUCCEEDED(hr)) {
        // The driver publishes the value doubled, so a write of 12.5 reads back as 25. This shows
        // the driver stored it, not the toolkit.
        converted.fltVal *= 2;
        self->Publish(kTemp, converted);
      } else {
        errors[i] = hr;
        *masterError = S_FALSE;
      }
      pairs[i].tagId = 0;
    }
  }
  return 1;
}

// Only Count is answered as the device, with 777 and good quality; its tagId is cleared as
// handled. Every other item is left for the toolkit to answer from the cache.
int TestServer::ReadTags(const loCaller*, unsigned count, loTagPair* pairs, VARIANT* values, WORD* qualities, FILETIME*,
                         HRESULT*, HRESULT*, const VARTYPE*, LCID) {
  // Only Count comes from the "device"; the rest is left to the cache.
  for (unsigned i = 0; i < count; ++i) {
    if (pairs[i].tagHandle != kCount) continue;
    values[i].vt = VT_I4;
    values[i].lVal = 777;
    qualities[i] = OPC_QUALITY_GOOD;
    pairs[i].tagId = 0;
  }
  return 1;
}

void TestServer::ConvertTags(const loCaller* caller, unsigned count, const loTagPair* pairs, VARIANT* destinations,
                             WORD* qualities, HRESULT* errors, HRESULT* masterError, HRESULT* masterQuality,
                             const VARIANT* sources, const VARTYPE* requestedTypes, LCID) {
  auto* self = static_cast<TestServer*>(caller->driverContext);
  // Counted so tests can check that reads convert through the driver.
  ++self->m_convertCalls;
  for (unsigned i = 0; i < count; ++i) {
    // Pairs with handle 0 are skipped.
    if (pairs[i].tagHandle == 0) continue;
    // VT_EMPTY means no type was requested, so the value keeps the source's type.
    VARTYPE type = requestedTypes[i] == VT_EMPTY ? sources[i].vt : requestedTypes[i];
    HRESULT hr = VariantChangeType(&destinations[i], &sources[i], 0, type);
    if (FAILED(hr)) {
      errors[i] = hr;
      // A failed conversion marks the item bad. For example, UI8 70000 requested as VT_I2 fails
      // with DISP_E_OVERFLOW.
      qualities[i] = OPC_QUALITY_BAD;
      *masterError = S_FALSE;
      *masterQuality = S_FALSE;
    }
  }
}

TempEnvironment::TempEnvironment() {
  char pattern[] = "/tmp/opc-test-XXXXXX";
  // mkdtemp replaces the XXXXXX with a unique suffix and creates the folder. The runtime folder
  // under it is made private (0700).
  m_path = mkdtemp(pattern);
  mkdir(runtimeDir().c_str(), 0700);
  setenv("XDG_RUNTIME_DIR", runtimeDir().c_str(), 1);
  setenv("XDG_DATA_HOME", (m_path + "/data").c_str(), 1);
  // What the server side logs (refused clients and the like) stays in the folder too.
  cbl::ProcessLog().limit(m_path + "/log/opc.log", cbl::CLogFileBase::kMinMaxSize, 1, cbl::CLogFileBase::FLAG_FILE);
}

// The error_code form of remove_all reports failures without throwing, so the destructor cannot
// throw.
TempEnvironment::~TempEnvironment() {
  unsetenv("XDG_RUNTIME_DIR");
  unsetenv("XDG_DATA_HOME");
  std::error_code ignored;
  std::filesystem::remove_all(m_path, ignored);
}

// Appends one Change per item, counts one call per delivery, and wakes any WaitForCalls.
HRESULT RecordingCallback::OnDataChange(DWORD, unsigned count, const OPCHANDLE* clientHandles,
                                        const OpcItemState* states) {
  std::lock_guard<std::mutex> lock(m_mutex);
  for (unsigned i = 0; i < count; ++i) {
    m_changes.push_back(
        Change{clientHandles[i], ValueText(*states[i].value.get()), states[i].quality, states[i].error});
  }
  ++m_calls;
  m_arrived.notify_all();
  return S_OK;
}

HRESULT RecordingCallback::OnShutdown(const wchar_t* reason) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_shutdownReason = reason;
  m_arrived.notify_all();
  return S_OK;
}

HRESULT RecordingCallback::OnNamespaceChange(const OpcNamespaceChange& change) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_namespace.added.insert(m_namespace.added.end(), change.added.begin(), change.added.end());
  m_namespace.removed.insert(m_namespace.removed.end(), change.removed.begin(), change.removed.end());
  m_namespace.renamed.insert(m_namespace.renamed.end(), change.renamed.begin(), change.renamed.end());
  return S_OK;
}

OpcNamespaceChange RecordingCallback::namespaceChanges() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_namespace;
}

bool RecordingCallback::WaitForCalls(int calls, int seconds) {
  std::unique_lock<std::mutex> lock(m_mutex);
  // The predicate guards against spurious wakeups and also covers calls that arrived before
  // waiting began. It returns false if the count is not reached in time.
  return m_arrived.wait_for(lock, std::chrono::seconds(seconds), [&] { return m_calls >= calls; });
}

int RecordingCallback::calls() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_calls;
}

std::vector<RecordingCallback::Change> RecordingCallback::changes() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_changes;
}

std::wstring RecordingCallback::shutdownReason() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_shutdownReason;
}

}  // namespace opctest
