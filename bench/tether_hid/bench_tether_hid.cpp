// HID push throughput on the in-memory device (65-byte reports) against its
// floor: the same number of reports written by one thread and read by
// another through the same queues, with no protocol. Prints both and their
// ratio, for a clean link and for 5 % loss of data and retry reports.
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>

#include "libtether/hidcomm/hid_comm_op_new.h"
#include "libtether/hidcomm/memory_hid.h"
#include "tests/support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kReport = 65;
// Payload per data report, used only to count the reports main expects: 65 - 19 = 46 bytes.
constexpr size_t kChunk = kReport - 19;

double Seconds(Clock::time_point begin) {
  return std::chrono::duration<double>(Clock::now() - begin).count();
}

// Moves `reports` blank reports from the host end to the device end with no protocol; the clock
// starts before the reader thread is spawned, so its start-up counts toward the floor.
double Floor(size_t reports) {
  hidcomm::MemoryHid memory(kReport, kReport);
  auto host = memory.hostEnd();
  auto device = memory.deviceEnd();
  const auto begin = Clock::now();
  std::thread reader([&] {
    uint8_t report[kReport];
    for (size_t i = 0; i < reports; ++i) device->read(report, sizeof report, 1000);
  });
  uint8_t report[kReport] = {};
  for (size_t i = 0; i < reports; ++i) host->write(report, sizeof report, 1000);
  reader.join();
  return Seconds(begin);
}

// Seconds for one push of `size` bytes, or -1 when it failed.
double Push(size_t size, bool lossy, uint64_t& reports) {
  auto memory = std::make_shared<hidcomm::MemoryHid>(kReport, kReport);
  if (lossy) {
    // A fixed seed, so each lossy run drops the same reports.
    auto rng = std::make_shared<std::mt19937>(7);
    memory->toDevice().setFilter([rng](uint64_t, const std::vector<uint8_t>& report) {
      tether::CPackage package;
      package.frameMode = tether::kFrameModeHid;
      package.reportLength = kReport;
      // Only reports that unpack as no-ack data packages may be dropped, 5 in 100 on average; any
      // other report, including one that fails to unpack, is delivered.
      const bool data =
          package.unpack(report.data(), report.size()) == 0 && package.packageType == tether::PACKAGE_TYPE_DATA_NOACK;
      return data && (*rng)() % 100 < 5 ? hidcomm::ReportFate::Drop : hidcomm::ReportFate::Deliver;
    });
  }
  hidcomm::HidCommTimings timings;
  timings.channel.readTimeoutMs = 50;
  timings.channel.completionWaitMs = 200;
  hidcomm::CHidCommOpNew host(std::make_shared<hidcomm::MemoryHidBackend>(memory, 1, 1), timings);
  hidcomm::CHidCommOpNew device(
      std::make_shared<hidcomm::MemoryHidBackend>(memory, 1, 1, hidcomm::MemoryHidSide::Device), timings);
  // Either side failing to start makes Push return -1, and main then stops.
  if (device.startup(1, 1) != 0 || host.startup(1, 1) != 0) return -1;
  test_support::TempDir dir("bench-tether-hid");
  std::string content(size, '\0');
  std::mt19937 fill(1);
  for (char& c : content) c = static_cast<char>(fill());
  const std::string local = dir.write("local.bin", content);
  const auto begin = Clock::now();
  const int code = host.transfer(local, dir.file("remote.bin"), "");
  const double seconds = Seconds(begin);
  // Count of reports sent toward the device, which main hands to Floor so both figures move the
  // same number of reports.
  reports = memory->toDevice().pushed();
  if (code != 0) fprintf(stderr, "transfer gave %d\n", code);
  return code == 0 ? seconds : -1;
}

}  // namespace

int main() {
  const size_t size = 8 * 1024 * 1024;
  // Rounds up: 8,388,608 bytes over 46-byte chunks is 182,360 full chunks plus 48 bytes, so
  // 182,361 data reports.
  const size_t dataReports = (size + kChunk - 1) / kChunk;
  for (bool lossy : {false, true}) {
    uint64_t reports = 0;
    const double push = Push(size, lossy, reports);
    if (push < 0) {
      fprintf(stderr, "push failed\n");
      return 1;
    }
    // Measured after the push, since it needs the push's report count.
    const double floor = Floor(reports);
    printf("%s: %zu bytes, %zu data reports, %llu reports sent; floor %.3f s, push %.3f s (%.2f MB/s), ratio %.2f\n",
           lossy ? "5% data loss" : "clean", size, dataReports, static_cast<unsigned long long>(reports), floor, push,
           size / push / 1e6, push / floor);
  }
  return 0;
}
