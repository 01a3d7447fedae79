// loCacheUpdate of 100,000 tags, in nanoseconds per tag, against a floor of
// copying the same records; and the time from loCacheUpdate to a subscribed
// client's notification (in-process and over the local socket), against a
// floor of a bare thread hand-off.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/com/activation.h"
#include "platform/lightopc/client_connection.h"
#include "platform/lightopc/lightopc.h"
#include "platform/lightopc/opc_client.h"

namespace {

using Clock = std::chrono::steady_clock;
// kRounds is odd, so Median picks the exact middle sample: 101 samples give index 50.
constexpr unsigned kTags = 100000;
constexpr int kRounds = 101;

// Sorts a copy and takes index size/2, the upper middle for even sizes. PrintLatency checks for an
// empty vector before calling this.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}
// Index floor(p × size), capped at the last element: 200 samples at 0.99 give index 198.
double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}
double Ns(Clock::duration d) {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

// A service with kTags tags of mixed numeric types, and records for them.
struct Fixture {
  // Created with room for kTags tags and destroyed in ~Fixture.
  loService* service = nullptr;
  std::vector<loTagValue> records;
  std::vector<std::wstring> names;

  // With textEvery 0, tags cycle through the six numeric types by i % 6. Otherwise every
  // textEvery-th tag (0, 10, 20, … for 10) is a BSTR instead.
  explicit Fixture(unsigned textEvery) {
    loDriver driver{};
    driver.branchSeparator = L'.';
    loServiceCreate(&service, &driver, kTags);
    static const VARTYPE kTypes[] = {VT_R4, VT_I4, VT_UI8, VT_BOOL, VT_R8, VT_UI2};
    records.resize(kTags);
    for (unsigned i = 0; i < kTags; ++i) {
      VARIANT value;
      VariantInit(&value);
      value.vt = textEvery != 0 && i % textEvery == 0 ? VARTYPE(VT_BSTR) : kTypes[i % 6];
      if (value.vt == VT_BSTR) value.bstrVal = SysAllocString(L"text value 0");
      // For example, i = 12345 gives Box12.Group.Point_12345. The names are kept so that clients
      // can look tags up later.
      names.push_back(L"Box" + std::to_wstring(i / 1000) + L".Group.Point_" + std::to_wstring(i));
      loTagId id = 0;
      loAddRealTag_aW(service, &id, i + 1, names.back().c_str(), 0, 3, &value, -1.0, 100.0);
      // The VARIANT is copied bitwise into the record, so records[i] holds the BSTR pointer that
      // VariantClear frees in ~Fixture.
      records[i].value = value;  // the records own the strings
      records[i].quality = OPC_QUALITY_GOOD;
      records[i].tagId = id;
    }
  }
  // The service is destroyed first; only then are the records' strings freed.
  ~Fixture() {
    loServiceDestroy(service);
    for (loTagValue& r : records) VariantClear(&r.value);
  }
  // Changes every record's value (numbers in place; text every `textEvery`).
  void ChangeAll(int round) {
    // VT_BOOL flips with the round's parity. A BSTR is reallocated with the round number in it.
    // Every other type gets 1 added through the 64-bit union member, which overlaps the smaller
    // numeric members, so their stored bits change.
    for (loTagValue& r : records) {
      switch (r.value.vt) {
        case VT_BOOL:
          r.value.boolVal = round % 2 ? VARIANT_TRUE : VARIANT_FALSE;
          break;
        case VT_BSTR: {
          std::wstring text = L"text value " + std::to_wstring(round);
          SysReAllocString(&r.value.bstrVal, text.c_str());
          break;
        }
        default:
          r.value.ullVal += 1;
          break;
      }
    }
  }
};

// The floor: copying the records into a batch, as a publisher does before the call.
double FloorNsPerTag(const Fixture& f) {
  // batch is allocated once, outside the timing. Only the element-wise copy is timed.
  std::vector<loTagValue> batch(kTags);
  std::vector<double> samples;
  for (int round = 0; round < kRounds; ++round) {
    auto start = Clock::now();
    for (unsigned i = 0; i < kTags; ++i) batch[i] = f.records[i];
    auto end = Clock::now();
    // Keep the copy observable.
    if (batch[round % kTags].tagId == 0) std::printf("!");
    samples.push_back(Ns(end - start) / kTags);
  }
  return Median(samples);
}

// One timestamp serves every call. With change false the same values are sent each round; with
// change true the mutation happens before start, so it is not timed.
double UpdateNsPerTag(Fixture& f, bool change) {
  std::vector<double> samples;
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  for (int round = 0; round < kRounds; ++round) {
    if (change) f.ChangeAll(round);
    auto start = Clock::now();
    loCacheUpdate(f.service, kTags, f.records.data(), &now);
    samples.push_back(Ns(Clock::now() - start) / kTags);
  }
  return Median(samples);
}

// A stack-lived callback: AddRef and Release return constants and never delete. QueryInterface
// hands back this for any IID. OnDataChange stamps the arrival and counts it under the mutex, then
// wakes waiters.
class LatencyCallback final : public IOPCDataCallback {
 public:
  HRESULT QueryInterface(REFIID, void** out) override {
    *out = this;
    return S_OK;
  }
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  HRESULT OnDataChange(DWORD, unsigned, const OPCHANDLE*, const OpcItemState*) override {
    std::lock_guard<std::mutex> lock(mutex);
    arrived = Clock::now();
    ++calls;
    cv.notify_all();
    return S_OK;
  }
  HRESULT OnShutdown(const wchar_t*) override { return S_OK; }

  std::mutex mutex;
  std::condition_variable cv;
  int calls = 0;
  Clock::time_point arrived;
};

// Time from the start of a loCacheUpdate of every tag (one subscribed tag
// changed) to the subscriber's callback, in microseconds; `afterReturn`
// receives the same from the call's return.
std::vector<double> NotificationLatency(Fixture& f, IOPCClient* client, int samples, std::vector<double>* afterReturn) {
  // Tag 7 is the one subscribed and the one changed below.
  const wchar_t* name = f.names[7].c_str();
  std::vector<OpcItemResult> results;
  client->AddItems(1, &name, nullptr, &results);
  LatencyCallback callback;
  DWORD id = 0;
  client->Subscribe(10, 1, &results[0].serverHandle, nullptr, &callback, &id, nullptr);
  {
    std::unique_lock<std::mutex> lock(callback.mutex);
    // Waits up to 5 s for a first callback before any sample, so that callback is not counted as
    // one.
    callback.cv.wait_for(lock, std::chrono::seconds(5), [&] { return callback.calls >= 1; });
  }
  std::vector<double> latencies;
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  for (int i = 0; i < samples; ++i) {
    // Past the update period, so the period never holds the change back.
    std::this_thread::sleep_for(std::chrono::milliseconds(12));
    f.records[7].value.ullVal += 1;
    // The count is read under the lock before the update, so the wait below recognises only a
    // callback that comes after it.
    int before;
    {
      std::lock_guard<std::mutex> lock(callback.mutex);
      before = callback.calls;
    }
    auto start = Clock::now();
    loCacheUpdate(f.service, kTags, f.records.data(), &now);
    auto returned = Clock::now();
    std::unique_lock<std::mutex> lock(callback.mutex);
    // A sample that times out is skipped, so fewer than `samples` values may return. The
    // after-return figure is negative when the callback runs before loCacheUpdate returns.
    if (!callback.cv.wait_for(lock, std::chrono::seconds(5), [&] { return callback.calls > before; })) continue;
    latencies.push_back(Ns(callback.arrived - start) / 1000.0);
    afterReturn->push_back(Ns(callback.arrived - returned) / 1000.0);
  }
  client->Unsubscribe(id);
  return latencies;
}

// The floor for latency: one thread wakes another through a condition variable.
std::vector<double> HandOffLatency(int samples) {
  std::mutex mutex;
  std::condition_variable cv;
  bool ready = false, stop = false;
  Clock::time_point woke;
  std::thread waiter([&] {
    std::unique_lock<std::mutex> lock(mutex);
    while (!stop) {
      cv.wait(lock, [&] { return ready || stop; });
      // ready is cleared and the main thread is notified, letting its wait for !ready return with
      // woke already set.
      if (ready) {
        woke = Clock::now();
        ready = false;
        cv.notify_all();
      }
    }
  });
  std::vector<double> latencies;
  for (int i = 0; i < samples; ++i) {
    // Uses the same 12 ms gap as NotificationLatency, so both loops wake their waiter after equal
    // idle time.
    std::this_thread::sleep_for(std::chrono::milliseconds(12));
    auto start = Clock::now();
    std::unique_lock<std::mutex> lock(mutex);
    ready = true;
    cv.notify_all();
    cv.wait(lock, [&] { return !ready; });
    latencies.push_back(Ns(woke - start) / 1000.0);
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    stop = true;
    cv.notify_all();
  }
  waiter.join();
  return latencies;
}

// A factory serving clients of the fixture's service over the local socket.
class BenchFactory final : public IClassFactory {
 public:
  // Lives on main's stack, so AddRef and Release return constants and never delete it.
  explicit BenchFactory(loService* service) : service_(service) {}
  HRESULT QueryInterface(REFIID, void** out) override {
    *out = this;
    return S_OK;
  }
  ULONG AddRef() override { return 1; }
  ULONG Release() override { return 1; }
  HRESULT CreateInstance(IUnknown*, REFIID iid, void** out) override {
    IUnknown* client = nullptr;
    // QueryInterface takes its own reference for the caller. Releasing the creation reference
    // leaves `out` holding the client.
    if (loClientCreate_agg(service_, &client, nullptr, nullptr, 0, nullptr, nullptr, nullptr) != 0) return E_FAIL;
    HRESULT hr = client->QueryInterface(iid, out);
    client->Release();
    return hr;
  }
  HRESULT LockServer(BOOL) override { return S_OK; }

 private:
  loService* service_;
};

// The ratio divides this median by the hand-off floor's median.
void PrintLatency(const char* what, const std::vector<double>& v, double floorMedian) {
  if (v.empty()) {
    std::printf("%-44s no samples\n", what);
    return;
  }
  double median = Median(v);
  std::printf("%-44s median %8.1f us  p99 %8.1f us  (%zu samples)  median/floor %.1f\n", what, median,
              Percentile(v, 0.99), v.size(), median / floorMedian);
}

}  // namespace

int main() {
  std::printf("loCacheUpdate, %u tags per call, median of %d calls\n", kTags, kRounds);
  {
    Fixture numeric(0);
    double floor = FloorNsPerTag(numeric);
    double same = UpdateNsPerTag(numeric, false);
    double changed = UpdateNsPerTag(numeric, true);
    std::printf("  floor: copy the records                    %6.2f ns/tag\n", floor);
    std::printf("  numbers, unchanged                         %6.2f ns/tag  ratio %.2f\n", same, same / floor);
    std::printf("  numbers, all changed                       %6.2f ns/tag  ratio %.2f\n", changed, changed / floor);
    // With subscribers on 1,000 tags the call also signals the notifier.
    IUnknown* unknown = nullptr;
    // Return codes are not checked here.
    loClientCreate_agg(numeric.service, &unknown, nullptr, nullptr, 0, nullptr, nullptr, nullptr);
    IOPCClient* client = nullptr;
    unknown->QueryInterface(IID_IOPCClient, reinterpret_cast<void**>(&client));
    unknown->Release();
    std::vector<const wchar_t*> names;
    // Every 100th tag: 0, 100, …, 99900, which makes 1000 tags.
    for (unsigned i = 0; i < 1000; ++i) names.push_back(numeric.names[i * 100].c_str());
    std::vector<OpcItemResult> results;
    client->AddItems(1000, names.data(), nullptr, &results);
    std::vector<OPCHANDLE> handles;
    for (const OpcItemResult& r : results) handles.push_back(r.serverHandle);
    LatencyCallback sink;
    DWORD id;
    // sink must outlive the subscription, which ends at Unsubscribe below.
    client->Subscribe(10, 1000, handles.data(), nullptr, &sink, &id, nullptr);
    double subscribed = UpdateNsPerTag(numeric, true);
    std::printf("  numbers, all changed, 1000 subscribed      %6.2f ns/tag  ratio %.2f\n", subscribed,
                subscribed / floor);
    client->Unsubscribe(id);
    client->Release();
  }
  {
    Fixture mixed(10);
    double floor = FloorNsPerTag(mixed);
    double same = UpdateNsPerTag(mixed, false);
    double changed = UpdateNsPerTag(mixed, true);
    std::printf("  floor: copy the records (10%% text)         %6.2f ns/tag\n", floor);
    std::printf("  10%% text, unchanged                        %6.2f ns/tag  ratio %.2f\n", same, same / floor);
    std::printf("  10%% text, all changed                      %6.2f ns/tag  ratio %.2f\n", changed, changed / floor);
  }

  std::printf("\nloCacheUpdate of %u tags (one subscribed tag changed) to the subscriber's callback\n", kTags);
  const int samples = 200;
  std::vector<double> floor = HandOffLatency(samples);
  double floorMedian = Median(floor);
  PrintLatency("floor: thread hand-off", floor, floorMedian);
  // Outlives both client blocks, since each one subscribes to its tags.
  Fixture fixture(0);
  {
    IUnknown* unknown = nullptr;
    loClientCreate_agg(fixture.service, &unknown, nullptr, nullptr, 0, nullptr, nullptr, nullptr);
    IOPCClient* client = nullptr;
    unknown->QueryInterface(IID_IOPCClient, reinterpret_cast<void**>(&client));
    unknown->Release();
    std::vector<double> afterReturn;
    PrintLatency("in-process client", NotificationLatency(fixture, client, samples, &afterReturn), floorMedian);
    PrintLatency("  the same, from the call's return", afterReturn, floorMedian);
    client->Release();
  }
  {
    char pattern[] = "/tmp/opc-bench-XXXXXX";
    std::string folder = mkdtemp(pattern);
    // Points XDG_RUNTIME_DIR at a fresh temporary folder before the class object is registered, so
    // the run uses its own runtime folder.
    setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
    BenchFactory factory(fixture.service);
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    // Registration and loClientConnect must use this same identifier.
    const CLSID clsid = {0x7b0c4f11, 0x2e6a, 0x4d0e, {0x91, 0x3c, 0x55, 0x20, 0x8a, 0x4b, 0x6e, 0x01}};
    DWORD cookie = 0;
    IOPCClient* client = nullptr;
    if (SUCCEEDED(CoRegisterClassObject(clsid, &factory, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie)) &&
        SUCCEEDED(loClientConnect(clsid, &client, nullptr))) {
      std::vector<double> afterReturn;
      PrintLatency("client over the local socket", NotificationLatency(fixture, client, samples, &afterReturn),
                   floorMedian);
      PrintLatency("  the same, from the call's return", afterReturn, floorMedian);
      client->Release();
    } else {
      std::printf("client over the local socket: could not connect\n");
    }
    // Called even when registration failed, with cookie still 0.
    CoRevokeClassObject(cookie);
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
  return 0;
}
