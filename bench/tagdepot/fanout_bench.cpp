// Fan-out of the OPC server: 100,000 tags, N clients on the local socket (in
// this process, each with its own connection), each subscribed at the
// fastest rate to the same 10,000 items, while 10,000 changes per second of
// those items are published through WriteData and the update cycle. For
// N = 0, 1, 2, 5 and 10 it prints:
// - the process's CPU beyond the N = 0 run, per client (the notification
//   path: the notifier, the connections' writers, and the clients' decoding,
//   which runs in this process too); it should stay flat as N grows;
// - the 99th-percentile delivery delay (arrival less the cycle's time stamp
//   the state carries) against the update period;
// - the update cycle's CPU against finding and copying the same records (its
//   floor) and against the same cycle with no client attached.
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/tagdepot/bench_catalogue.h"
#include "cbl/process_log.h"
#include "platform/com/activation.h"
#include "platform/lightopc/client_connection.h"
#include "tagdepot/class_factory.h"
#include "tagdepot/server.h"
#include "tagdepot/server_state.h"
#include "tagdepot/update_thread.h"
#include "tests/support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr CLSID kBenchClsid = {0x7b1f0c35, 0x2a4e, 0x4d61, {0x8e, 0x0a, 0x51, 0x36, 0xc9, 0x84, 0x2f, 0x17}};
constexpr int kItems = 10000;
constexpr int kChangesPerCycle = 100;  // 10,000 per second at a cycle every 10 ms
constexpr auto kPeriod = 10ms;
constexpr auto kRun = 3s;

double ProcessCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

double ThreadCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

uint64_t NowTicks() {
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  return platform::com::FileTimeToTicks(now);
}

// Records each delivered state's delay while `recording`.
class DelaySink final : public platform::com::Uncounted<IOPCDataCallback> {
 public:
  HRESULT QueryInterface(REFIID iid, void** out) override {
    return platform::com::QueryInterfaceFrom({{IID_IUnknown, this}, {IID_IOPCDataCallback, this}}, iid, out);
  }
  HRESULT OnDataChange(DWORD, unsigned count, const OPCHANDLE*, const OpcItemState* states) override {
    const uint64_t now = NowTicks();
    m_states += count;
    if (!recording) return S_OK;
    std::lock_guard<std::mutex> lock(m_mutex);
    for (unsigned i = 0; i < count; ++i) {
      const uint64_t stamp = platform::com::FileTimeToTicks(states[i].timestamp);
      m_delaysUs.push_back(now > stamp ? static_cast<double>(now - stamp) / 10.0 : 0.0);
    }
    return S_OK;
  }
  HRESULT OnShutdown(const wchar_t*) override { return S_OK; }

  std::atomic<bool> recording{false};
  void clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_delaysUs.clear();
  }
  size_t states() const { return m_states.load(); }
  std::vector<double> delays() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_delaysUs;
  }

 private:
  std::atomic<size_t> m_states{0};
  std::mutex m_mutex;
  std::vector<double> m_delaysUs;
};

struct Subscriber {
  IOPCClient* client = nullptr;
  DelaySink sink;
  DWORD subscription = 0;
};

struct RunFigures {
  double cpuSeconds = 0;    // process CPU over the run
  double cycleSeconds = 0;  // update cycle CPU, per cycle
  double p99DelayUs = 0;
  size_t delivered = 0;
};

// Publishes kChangesPerCycle changes every period for kRun, as the push
// channels and the update thread would, and measures.
RunFigures Run(std::vector<std::unique_ptr<Subscriber>>& subscribers) {
  tagdepot::ServerState& state = tagdepot::State();
  std::vector<loTagValue> batch;
  for (auto& s : subscribers) {
    s->sink.clear();
    s->sink.recording = true;
  }
  RunFigures figures;
  const double cpuStart = ProcessCpuSeconds();
  const auto end = Clock::now() + kRun;
  int32_t next = 1;
  uint64_t raw = 1000;
  int cycles = 0;
  auto due = Clock::now();
  while (Clock::now() < end) {
    due += kPeriod;
    std::this_thread::sleep_until(due);
    MPInfoMap changes;
    for (int i = 0; i < kChangesPerCycle; ++i, next = next % kItems + 1) {
      changes[next] = tagdepot_bench::ChangeOf(next, ++raw);
    }
    {
      std::lock_guard<std::mutex> lock(state.tableMutex);
      tagdepot::ApplyWriteDataLocked(changes, 0, nullptr);
    }
    const double start = ThreadCpuSeconds();
    tagdepot::detail::PublishCycle(batch);
    figures.cycleSeconds += ThreadCpuSeconds() - start;
    ++cycles;
  }
  std::this_thread::sleep_for(200ms);  // the last deliveries
  figures.cpuSeconds = ProcessCpuSeconds() - cpuStart;
  figures.cycleSeconds /= cycles;
  std::vector<double> delays;
  for (auto& s : subscribers) {
    s->sink.recording = false;
    const std::vector<double> own = s->sink.delays();
    delays.insert(delays.end(), own.begin(), own.end());
  }
  figures.delivered = delays.size();
  if (!delays.empty()) {
    const size_t at = delays.size() * 99 / 100;
    std::nth_element(delays.begin(), delays.begin() + static_cast<std::ptrdiff_t>(at), delays.end());
    figures.p99DelayUs = delays[at];
  }
  return figures;
}

// Floor of the cycle: finding kChangesPerCycle entries in the table and
// copying their records into a batch.
double CopySeconds() {
  tagdepot::TagTable& table = tagdepot::State().table;
  std::vector<loTagValue> copy(kChangesPerCycle);
  constexpr int kRepeats = 10000;
  const double start = ThreadCpuSeconds();
  for (int i = 0; i < kRepeats; ++i) {
    for (int32_t n = 0; n < kChangesPerCycle; ++n) {
      const int32_t key = (i * kChangesPerCycle + n) % kItems + 1;
      std::memcpy(static_cast<void*>(&copy[n]), &table.find(key)->cacheValue, sizeof(loTagValue));
    }
    asm volatile("" : : "r"(copy.data()) : "memory");
  }
  return (ThreadCpuSeconds() - start) / kRepeats;
}

std::unique_ptr<Subscriber> Subscribe() {
  auto subscriber = std::make_unique<Subscriber>();
  std::string error;
  if (FAILED(loClientConnect(kBenchClsid, &subscriber->client, &error))) {
    std::fprintf(stderr, "connect failed: %s\n", error.c_str());
    std::exit(1);
  }
  std::vector<std::wstring> names;
  for (int32_t id = 1; id <= kItems; ++id) names.push_back(tagdepot_bench::ItemName(id));
  std::vector<const wchar_t*> ids;
  for (const std::wstring& name : names) ids.push_back(name.c_str());
  std::vector<OpcItemResult> results;
  subscriber->client->AddItems(kItems, ids.data(), nullptr, &results);
  std::vector<OPCHANDLE> handles;
  for (const OpcItemResult& result : results) {
    if (FAILED(result.error)) {
      std::fprintf(stderr, "item refused: 0x%08X\n", static_cast<unsigned>(result.error));
      std::exit(1);
    }
    handles.push_back(result.serverHandle);
  }
  if (FAILED(subscriber->client->Subscribe(10, kItems, handles.data(), nullptr, &subscriber->sink,
                                           &subscriber->subscription, nullptr))) {
    std::fprintf(stderr, "subscribe failed\n");
    std::exit(1);
  }
  // The first delivery carries every item.
  while (subscriber->sink.states() < static_cast<size_t>(kItems)) std::this_thread::sleep_for(10ms);
  return subscriber;
}

}  // namespace

int main() {
  test_support::TempDir folder("tagwell-bench");
  setenv("XDG_RUNTIME_DIR", folder.path().c_str(), 1);
  cbl::ProcessLog().limit(folder.path() + "/Log/bench.log", 262144, 32, 1);
  const BoxInfoList catalogue = tagdepot_bench::MakeCatalogue();

  tagdepot::ServerState& state = tagdepot::State();
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  state.serverRunning = 1;
  {
    std::lock_guard<std::mutex> lock(state.tableMutex);
    tagdepot::CreateOPCFlagLocked(&catalogue);
    tagdepot::InitServerDataLocked();
  }
  std::vector<loTagValue> batch;
  tagdepot::detail::PublishCycle(batch);
  DWORD cookie = 0;
  if (FAILED(CoRegisterClassObject(kBenchClsid, &tagdepot::ClassFactory(), CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE,
                                   &cookie))) {
    std::fprintf(stderr, "cannot register the class\n");
    return 1;
  }
  tagdepot::TakeHostReference();

  const double copyFloor = CopySeconds();
  std::printf("fan-out: %d tags, %d items per client at the fastest rate (10 ms), %d changes/s\n",
              tagdepot_bench::kPointCount, kItems, kChangesPerCycle * 100);
  std::vector<std::unique_ptr<Subscriber>> subscribers;
  double baseCpu = 0;
  double baseCycle = 0;
  for (int clients : {0, 1, 2, 5, 10}) {
    while (static_cast<int>(subscribers.size()) < clients) subscribers.push_back(Subscribe());
    const RunFigures figures = Run(subscribers);
    const double seconds = std::chrono::duration<double>(kRun).count();
    if (clients == 0) {
      baseCpu = figures.cpuSeconds;
      baseCycle = figures.cycleSeconds;
    }
    std::printf("  %2d clients: process CPU %.1f%% of a core", clients, 100 * figures.cpuSeconds / seconds);
    if (clients > 0) {
      std::printf(
          "; notification path %.2f%% of a core per client; p99 delay %.2f ms = %.2f x the update period (%zu "
          "states)",
          100 * (figures.cpuSeconds - baseCpu) / seconds / clients, figures.p99DelayUs / 1000,
          figures.p99DelayUs / 1000 / 10, figures.delivered);
    }
    std::printf("; update cycle %.1f us, ratio to its copy floor (%.2f us) %.1f, to the cycle without clients %.2f\n",
                figures.cycleSeconds * 1e6, copyFloor * 1e6, figures.cycleSeconds / copyFloor,
                figures.cycleSeconds / baseCycle);
  }
  for (auto& s : subscribers) {
    s->client->Unsubscribe(s->subscription);
    s->client->Release();
  }
  CoRevokeClassObject(cookie);
  tagdepot::loDelete();
  return 0;
}
