// Fuzzes what libtether reads from a HID device: input reports of 65 bytes
// handed to a running host session (joined requests, "70"/"71" with file
// data and retransmission bookkeeping, answers, retry ids, raw replies),
// and report descriptors. Peer paths are confined to a scratch folder.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "libtether/hidcomm/hid_comm_op_new.h"
#include "libtether/hidcomm/memory_hid.h"
#include "libtether/hidcomm/report_descriptor.h"

namespace {

constexpr size_t kReport = 65;

struct Session {
  Session() : memory(std::make_shared<hidcomm::MemoryHid>(kReport, kReport)) {
    root = std::filesystem::temp_directory_path() / ("fuzz_tether_hid_" + std::to_string(getpid()));
    std::filesystem::create_directories(root);
    // Nobody reads the host's answers: drop them instead of queueing them.
    memory->toDevice().setFilter([](uint64_t, const std::vector<uint8_t>&) { return hidcomm::ReportFate::Drop; });
    hidcomm::HidCommTimings timings;
    timings.channel.readTimeoutMs = 10;
    timings.startTimeoutMs = timings.finishTimeoutMs = timings.uploadRequestTimeoutMs = 1;
    op = std::make_unique<hidcomm::CHidCommOpNew>(std::make_shared<hidcomm::MemoryHidBackend>(memory, 1, 1), timings);
    const std::string base = root.string();
    op->startup(1, 1, {}, [base](const std::string& peer, std::string& local) {
      local = base + "/f" + std::to_string(std::hash<std::string>()(peer) % 4);
      return true;
    });
  }
  std::shared_ptr<hidcomm::MemoryHid> memory;
  std::filesystem::path root;
  std::unique_ptr<hidcomm::CHidCommOpNew> op;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Session session;  // the device end stays silent, so only this thread feeds reports
  hidcomm::ReportLengths lengths;
  hidcomm::ParseReportLengths(data, size, lengths);
  for (size_t offset = 0; offset < size; offset += kReport) {
    uint8_t report[kReport] = {};
    const size_t n = std::min(kReport, size - offset);
    std::copy(data + offset, data + offset + n, report);
    session.op->handleReport(report, kReport);
  }
  return 0;
}
