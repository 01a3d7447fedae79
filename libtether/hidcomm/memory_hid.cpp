/*
 * Provides the in-memory test device. Each MemoryReportQueue is a bounded, closable FIFO. One
 * mutex guards it, readers wait on m_ready and writers wait on m_space. MemoryHid owns two queues
 * and hands out ends that cross them, so what one end writes the other end reads. A per-report
 * filter can deliver, drop or hold back a report. A held report is queued right after the next
 * delivered one, which swaps the two.
 */
#include "libtether/hidcomm/memory_hid.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace hidcomm {

void MemoryReportQueue::setFilter(ReportFilter filter) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_filter = std::move(filter);
}

int MemoryReportQueue::push(std::vector<uint8_t> report, int timeoutMs) {
  std::unique_lock<std::mutex> lock(m_mutex);
  // The wait is at least 1 ms, so a zero or negative time-out makes one brief try rather than
  // blocking.
  if (!m_space.wait_for(lock, std::chrono::milliseconds(std::max(timeoutMs, 1)),
                        [this] { return m_closed || m_reports.size() < kRoom; }))
    return 0;
  if (m_closed) return -1;
  const ReportFate fate = m_filter ? m_filter(m_count, report) : ReportFate::Deliver;
  // The index grows for every pushed report, dropped or held ones included.
  ++m_count;
  if (fate == ReportFate::Drop) return 1;
  // Only one report is held at a time; a second HoldBack is delivered normally. If index 0 is
  // held, index 1 is queued first and 0 follows it.
  if (fate == ReportFate::HoldBack && !m_held) {
    m_held = std::move(report);
    return 1;
  }
  m_reports.push_back(std::move(report));
  if (m_held) {
    m_reports.push_back(std::move(*m_held));
    m_held.reset();
  }
  m_ready.notify_all();
  return 1;
}

int MemoryReportQueue::pop(uint8_t* buffer, size_t capacity, int timeoutMs) {
  std::unique_lock<std::mutex> lock(m_mutex);
  const auto ready = [this] { return m_closed || !m_reports.empty(); };
  // Unlike push, a time-out of 0 or less waits without limit.
  if (timeoutMs <= 0) {
    m_ready.wait(lock, ready);
  } else if (!m_ready.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready)) {
    return 0;
  }
  // Once closed, reports still queued are never returned.
  if (m_closed) return -1;
  std::vector<uint8_t> report = std::move(m_reports.front());
  m_reports.pop_front();
  m_space.notify_all();
  // A report longer than `capacity` is cut to fit without notice.
  const size_t n = std::min(capacity, report.size());
  std::memcpy(buffer, report.data(), n);
  return static_cast<int>(n);
}

void MemoryReportQueue::close() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_closed = true;
  m_ready.notify_all();
  m_space.notify_all();
}

uint64_t MemoryReportQueue::pushed() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_count;
}

int MemoryHidEnd::write(const uint8_t* data, size_t size, int timeoutMs) {
  // Time-out becomes -4 and a closed queue -2.
  if (data == nullptr || size != static_cast<size_t>(m_outLength)) return -1;
  const int pushed = m_out->push(std::vector<uint8_t>(data, data + size), timeoutMs);
  if (pushed == 0) return -4;
  if (pushed < 0) return -2;
  return static_cast<int>(size);
}

int MemoryHidEnd::read(uint8_t* buffer, size_t capacity, int timeoutMs) {
  if (buffer == nullptr) return -1;
  return m_in->pop(buffer, capacity, timeoutMs);
}

MemoryHid::MemoryHid(int hostOutputLength, int hostInputLength)
    : m_hostOutputLength(hostOutputLength), m_hostInputLength(hostInputLength) {}

std::unique_ptr<HidDevice> MemoryHid::hostEnd() {
  return std::make_unique<MemoryHidEnd>(m_toDevice, m_toHost, m_hostOutputLength, m_hostInputLength);
}

std::unique_ptr<HidDevice> MemoryHid::deviceEnd() {
  // The device end swaps the queues and lengths, so each end's output is the other's input.
  return std::make_unique<MemoryHidEnd>(m_toHost, m_toDevice, m_hostInputLength, m_hostOutputLength);
}

void MemoryHid::close() {
  m_toDevice->close();
  m_toHost->close();
}

std::vector<HidDeviceInfo> MemoryHidBackend::enumerate(uint16_t vendorId, uint16_t productId) {
  // A zero id matches anything.
  if ((vendorId != 0 && vendorId != m_vendorId) || (productId != 0 && productId != m_productId)) return {};
  HidDeviceInfo info;
  info.path = "memory:0";
  info.vendorId = m_vendorId;
  info.productId = m_productId;
  return {info};
}

std::unique_ptr<HidDevice> MemoryHidBackend::open(const std::string& path) {
  if (path != "memory:0") return nullptr;
  // Each open creates a new end over the same shared queues.
  return m_side == MemoryHidSide::Host ? m_device->hostEnd() : m_device->deviceEnd();
}

}  // namespace hidcomm
