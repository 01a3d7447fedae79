// Figures of the OPC library with 100,000 point tags, each printed with a
// ratio to a floor measured in the same run:
// - the update cycle (stamp and copy every record, one loCacheUpdate) per
//   cycle and per tag, against a plain copy of the same records;
// - WriteData kind 0 throughput for batches of 1 and 100 points, through the
//   real library's export, against building the same change sets;
// - resident memory per tag after InitData.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <vector>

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

constexpr int kBoxes = 10;
constexpr int kGroupsPerBox = 10;
constexpr int kPointsPerGroup = 1000;
constexpr int kPointCount = kBoxes * kGroupsPerBox * kPointsPerGroup;
constexpr int kCycles = 200;

const int32_t kDataIds[] = {100, 104, 200, 204, 206, 400, 404, 406, 1000};

BoxInfoList MakeCatalogue() {
  BoxInfoList catalogue;
  int32_t id = 1;
  for (int b = 0; b < kBoxes; ++b) {
    BoxInfo& box = tagdepot_test::AddBox(catalogue, 1000000 + b, L"Box" + std::to_wstring(b));
    for (int g = 0; g < kGroupsPerBox; ++g) {
      MPGroupInfo& group = tagdepot_test::AddGroup(box, g, L"Group" + std::to_wstring(g));
      for (int p = 0; p < kPointsPerGroup; ++p, ++id) {
        MPInfo point = tagdepot_test::MakePoint(id, L"Point", kDataIds[id % 9]);
        point.state = 1;
        point.intDigits = 16;
        SetFixedText(point.strValue, L"text");
        tagdepot_test::AddPoint(group, point);
      }
    }
  }
  return catalogue;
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

// The update cycle, through the library's own code linked in.
void MeasureCycle(const BoxInfoList& catalogue) {
  tagdepot::ServerState& state = tagdepot::State();
  {
    std::lock_guard<std::mutex> lock(state.tableMutex);
    tagdepot::CreateOPCFlagLocked(&catalogue);
    tagdepot::InitServerDataLocked();
  }
  std::vector<loTagValue> batch;
  tagdepot::detail::PublishCycle(batch);  // warm up: the first pass fills the cache
  const auto start = Clock::now();
  for (int i = 0; i < kCycles; ++i) tagdepot::detail::PublishCycle(batch);
  const double cycle = Seconds(Clock::now() - start) / kCycles;

  // Floor: copy the same records, in the same order, into a batch.
  std::vector<const loTagValue*> records;
  for (auto& [key, entry] : state.table.entries()) records.push_back(&entry.cacheValue);
  std::vector<loTagValue> copy(records.size());
  const auto floorStart = Clock::now();
  for (int i = 0; i < kCycles; ++i) {
    for (size_t n = 0; n < records.size(); ++n)
      std::memcpy(static_cast<void*>(&copy[n]), records[n], sizeof(loTagValue));
    asm volatile("" : : "r"(copy.data()) : "memory");
  }
  const double floor = Seconds(Clock::now() - floorStart) / kCycles;
  // The toolkit's share: the same batch published alone, freshly stamped.
  double toolkit = 0;
  for (int i = 0; i < kCycles; ++i) {
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    for (loTagValue& record : batch) record.timestamp = now;
    const auto callStart = Clock::now();
    loCacheUpdate(state.service, static_cast<unsigned>(batch.size()), batch.data(), nullptr);
    toolkit += Seconds(Clock::now() - callStart);
  }
  toolkit /= kCycles;
  const size_t tags = state.table.size();
  std::printf(
      "update cycle: %zu tags, %.3f ms per cycle, %.1f ns per tag; copy floor %.3f ms (%.1f ns per tag); "
      "ratio %.1f\n",
      tags, cycle * 1e3, cycle * 1e9 / tags, floor * 1e3, floor * 1e9 / tags, cycle / floor);
  std::printf("  of which loCacheUpdate %.3f ms (%.1f ns per tag, %.0f%% of the cycle)\n", toolkit * 1e3,
              toolkit * 1e9 / tags, 100 * toolkit / cycle);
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
      MPInfo point = tagdepot_test::MakePoint(id, L"", kDataIds[id % 9]);
      point.state = 1;
      point.rawValue[0] = static_cast<uint8_t>(b);
      sets[b][id] = point;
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
  const BoxInfoList catalogue = MakeCatalogue();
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
