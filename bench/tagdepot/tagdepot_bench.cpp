// Figures of the OPC library with 100,000 point tags, each printed with a
// ratio to a floor measured in the same run:
// - the update cycle's CPU with 0, 1,000 and 10,000 changes per second (it
//   publishes only what changed), against a plain copy of every record (what
//   publishing every tag each cycle costs at the least) and against finding
//   and copying the changed records alone;
// - WriteData kind 0 throughput for batches of 1 and 100 points, through the
//   real library's export, against building the same change sets;
// - resident memory per tag after InitData.
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <vector>

#include "bench/tagdepot/bench_catalogue.h"
#include "cbl/process_log.h"
#include "tagdepot/server.h"
#include "tagdepot/server_state.h"
#include "tagdepot/update_thread.h"
#include "tests/support/tagdepot_host.h"
#include "tests/support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
using tagdepot_test::TagdepotHost;
using test_support::TempDir;

using tagdepot_bench::kBoxes;
using tagdepot_bench::kPointCount;

constexpr int kCycles = 300;
constexpr double kCyclesPerSecond = 100;  // one every 10 ms

double ThreadCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

long ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

double Seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// The update cycle, through the library's own code linked in: `perSecond`
// changes spread over the cycles of a second, applied as WriteData does
// (not counted), then the cycle (counted, in this thread's CPU time).
double CycleSeconds(int perSecond, std::vector<loTagValue>& batch) {
  tagdepot::ServerState& state = tagdepot::State();
  const int perCycle = static_cast<int>(perSecond / kCyclesPerSecond);
  int32_t next = 1;
  double spent = 0;
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    if (perCycle > 0) {
      MPInfoMap changes;
      for (int i = 0; i < perCycle; ++i, next = next % kPointCount + 1) {
        changes[next] = tagdepot_bench::ChangeOf(next, static_cast<uint64_t>(cycle) + 1);
      }
      std::lock_guard<std::mutex> lock(state.tableMutex);
      tagdepot::ApplyWriteDataLocked(changes, 0, nullptr);
    }
    const double start = ThreadCpuSeconds();
    tagdepot::detail::PublishCycle(batch);
    spent += ThreadCpuSeconds() - start;
  }
  return spent / kCycles;
}

// Floor: copying `count` records of the table into a batch, per cycle.
double CopySeconds(size_t count) {
  std::vector<const loTagValue*> records;
  for (auto& [key, entry] : tagdepot::State().table.entries()) {
    if (records.size() == count) break;
    records.push_back(&entry.cacheValue);
  }
  std::vector<loTagValue> copy(records.size());
  const double start = ThreadCpuSeconds();
  for (int i = 0; i < kCycles; ++i) {
    for (size_t n = 0; n < records.size(); ++n)
      std::memcpy(static_cast<void*>(&copy[n]), records[n], sizeof(loTagValue));
    asm volatile("" : : "r"(copy.data()) : "memory");
  }
  return (ThreadCpuSeconds() - start) / kCycles;
}

// Floor of a cycle with changes: finding `count` entries by key, as the
// cycle does, and copying their records into a batch.
double FindAndCopySeconds(size_t count) {
  tagdepot::TagTable& table = tagdepot::State().table;
  std::vector<loTagValue> copy(count);
  const double start = ThreadCpuSeconds();
  for (int i = 0; i < kCycles; ++i) {
    for (size_t n = 0; n < count; ++n) {
      const int32_t key = static_cast<int32_t>((i * count + n) % kPointCount + 1);
      std::memcpy(static_cast<void*>(&copy[n]), &table.find(key)->cacheValue, sizeof(loTagValue));
    }
    asm volatile("" : : "r"(copy.data()) : "memory");
  }
  return (ThreadCpuSeconds() - start) / kCycles;
}

void MeasureCycle(const BoxInfoList& catalogue) {
  tagdepot::ServerState& state = tagdepot::State();
  {
    std::lock_guard<std::mutex> lock(state.tableMutex);
    tagdepot::CreateOPCFlagLocked(&catalogue);
    tagdepot::InitServerDataLocked();
  }
  std::vector<loTagValue> batch;
  tagdepot::detail::PublishCycle(batch);  // the new service's first pass carries every tag
  const size_t tags = state.table.size();
  const double fullCopy = CopySeconds(tags);
  std::printf(
      "update cycle, %zu tags, a cycle every 10 ms; floor: copying every record %.3f ms per cycle (%.1f%% of a "
      "core)\n",
      tags, fullCopy * 1e3, fullCopy * kCyclesPerSecond * 100);
  for (int perSecond : {0, 1000, 10000}) {
    const double cycle = CycleSeconds(perSecond, batch);
    const size_t changed = static_cast<size_t>(perSecond / kCyclesPerSecond);
    std::printf("  %5d changes/s: %.1f us per cycle, %.3f%% of a core; ratio to copying every record %.4f", perSecond,
                cycle * 1e6, cycle * kCyclesPerSecond * 100, cycle / fullCopy);
    if (changed > 0) {
      const double changedCopy = FindAndCopySeconds(changed);
      std::printf(", to finding and copying the %zu changed records (%.2f us) %.1f", changed, changedCopy * 1e6,
                  cycle / changedCopy);
    }
    std::printf("\n");
  }
  tagdepot::loDelete();
}

// Floor: the log lines one such call writes ("WriteData start", one success
// line per point, "WriteData end"), written by this process's own log.
void MeasureWriteData(TagdepotHost& host, int batchSize) {
  const int batches = batchSize == 1 ? 20000 : 400;
  std::vector<MPInfoMap> sets(batches);
  for (int b = 0; b < batches; ++b) {
    for (int i = 0; i < batchSize; ++i) {
      const int32_t id = 1 + (b * batchSize + i) % kPointCount;
      sets[b][id] = tagdepot_bench::ChangeOf(id, static_cast<uint8_t>(b));
    }
  }
  const auto start = Clock::now();
  for (int b = 0; b < batches; ++b) host.WriteData(&sets[b], 0, nullptr);
  const double elapsed = Seconds(Clock::now() - start);

  const auto floorStart = Clock::now();
  for (int b = 0; b < batches; ++b) {
    cbl::WriteLog(0, "WriteData start");
    for (int i = 0; i < batchSize; ++i) cbl::WriteLog(0, "WriteData SetFlagValueForType success");
    cbl::WriteLog(0, "WriteData end");
  }
  const double floor = Seconds(Clock::now() - floorStart);
  const double points = static_cast<double>(batches) * batchSize;
  std::printf(
      "WriteData kind 0, batches of %d: %.0f points/s (%.2f us per point); its log lines alone %.0f points/s; "
      "ratio %.2f\n",
      batchSize, points / elapsed, elapsed * 1e6 / points, points / floor, elapsed / floor);
}

}  // namespace

int main() {
  TempDir folder;
  cbl::ProcessLog().limit(folder.path() + "/Log/bench.log", 262144, 32, 1);
  const BoxInfoList catalogue = tagdepot_bench::MakeCatalogue();
  std::printf("catalogue: %d points in %d boxes (MPInfo %zu bytes)\n", kPointCount, kBoxes, sizeof(MPInfo));

  {
    TagdepotHost host(folder.path(), "[DRIVER]\nINIT=1\n");
    if (!host.load()) {
      std::fprintf(stderr, "cannot load libtagdepot.so: %s\n", host.error().c_str());
      return 1;
    }
    BoxInfoList* input = const_cast<BoxInfoList*>(&catalogue);
    const long before = ResidentBytes();
    const auto start = Clock::now();
    if (host.InitData(input) != 0) {
      std::fprintf(stderr, "InitData failed\n");
      return 1;
    }
    const double initSeconds = Seconds(Clock::now() - start);
    const long after = ResidentBytes();
    const int tags = kPointCount + kBoxes;
    std::printf("InitData: %.2f s; resident memory per tag %.0f bytes (ratio to one MPInfo record %.2f)\n", initSeconds,
                static_cast<double>(after - before) / tags,
                static_cast<double>(after - before) / tags / sizeof(MPInfo));
    MeasureWriteData(host, 1);
    MeasureWriteData(host, 100);
    host.CloseServer();
  }
  MeasureCycle(catalogue);
  return 0;
}
