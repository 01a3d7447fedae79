// An in-memory HID device for tests: two ends joined by two report queues.
// The host end is what CHid opens; the device end is driven by the test (or
// by a second channel acting as the device). Each direction can lose, hold
// back (reorder) or pass reports on demand.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "libtether/hidcomm/hid_backend.h"

namespace hidcomm {

// What happens to one report: delivered, lost, or held back until the next
// report of that direction has been delivered.
enum class ReportFate { Deliver, Drop, HoldBack };
// Called with the report's index in its direction (0, 1, ...) and its bytes.
using ReportFilter = std::function<ReportFate(uint64_t index, const std::vector<uint8_t>& report)>;

class MemoryReportQueue {
 public:
  void setFilter(ReportFilter filter);
  // Queues a report, waiting up to timeoutMs while the reader is kRoom
  // reports behind (a device drains its queue at its own pace): 1 queued,
  // 0 time-out, -1 closed.
  int push(std::vector<uint8_t> report, int timeoutMs);
  static constexpr size_t kRoom = 64;
  // 0 on time-out, -1 when closed, else the bytes copied.
  int pop(uint8_t* buffer, size_t capacity, int timeoutMs);
  void close();
  uint64_t pushed() const;

 private:
  mutable std::mutex m_mutex;
  std::condition_variable m_ready;
  std::condition_variable m_space;
  std::deque<std::vector<uint8_t>> m_reports;
  std::optional<std::vector<uint8_t>> m_held;
  ReportFilter m_filter;
  uint64_t m_count = 0;
  bool m_closed = false;
};

class MemoryHidEnd : public HidDevice {
 public:
  MemoryHidEnd(std::shared_ptr<MemoryReportQueue> out, std::shared_ptr<MemoryReportQueue> in, int outLength,
               int inLength)
      : m_out(std::move(out)), m_in(std::move(in)), m_outLength(outLength), m_inLength(inLength) {}
  // Like a real device, a write must be one whole output report.
  int write(const uint8_t* data, size_t size, int timeoutMs) override;
  int read(uint8_t* buffer, size_t capacity, int timeoutMs) override;
  int outputReportLength() const override { return m_outLength; }
  int inputReportLength() const override { return m_inLength; }

 private:
  std::shared_ptr<MemoryReportQueue> m_out;
  std::shared_ptr<MemoryReportQueue> m_in;
  int m_outLength;
  int m_inLength;
};

// The device with its two queues. `hostOutputLength` is the host's output
// report length (the device's input), `hostInputLength` the other way.
class MemoryHid {
 public:
  MemoryHid(int hostOutputLength, int hostInputLength);
  std::unique_ptr<HidDevice> hostEnd();
  std::unique_ptr<HidDevice> deviceEnd();
  MemoryReportQueue& toDevice() { return *m_toDevice; }
  MemoryReportQueue& toHost() { return *m_toHost; }
  // Unplugs the device: both ends fail from now on.
  void close();

 private:
  int m_hostOutputLength;
  int m_hostInputLength;
  std::shared_ptr<MemoryReportQueue> m_toDevice = std::make_shared<MemoryReportQueue>();
  std::shared_ptr<MemoryReportQueue> m_toHost = std::make_shared<MemoryReportQueue>();
};

enum class MemoryHidSide { Host, Device };

// A backend offering one MemoryHid under the given ids; each open returns a
// new end of it, the host's or (for a channel playing the device) the device's.
class MemoryHidBackend : public HidBackend {
 public:
  MemoryHidBackend(std::shared_ptr<MemoryHid> device, uint16_t vendorId, uint16_t productId,
                   MemoryHidSide side = MemoryHidSide::Host)
      : m_device(std::move(device)), m_vendorId(vendorId), m_productId(productId), m_side(side) {}
  std::vector<HidDeviceInfo> enumerate(uint16_t vendorId, uint16_t productId) override;
  std::unique_ptr<HidDevice> open(const std::string& path) override;

 private:
  std::shared_ptr<MemoryHid> m_device;
  uint16_t m_vendorId;
  uint16_t m_productId;
  MemoryHidSide m_side;
};

}  // namespace hidcomm
