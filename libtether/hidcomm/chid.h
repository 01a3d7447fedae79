// CHid: one HID device, found by vendor and product id through a backend,
// with report reads and writes under time-outs. Thread-safe: one reader and
// one writer at a time; close() from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "libtether/hidcomm/hid_backend.h"

namespace hidcomm {

class CHid {
 public:
  explicit CHid(std::shared_ptr<HidBackend> backend) : m_backend(std::move(backend)) {}
  virtual ~CHid() { close(); }
  CHid(const CHid&) = delete;
  CHid& operator=(const CHid&) = delete;

  // 0, or -1 without a backend.
  int init();
  std::vector<HidDeviceInfo> enumerate(uint16_t vendorId, uint16_t productId);
  // 0; -1 init failed; -2 the device could not be opened; -3 no matching device.
  int open(uint16_t vendorId, uint16_t productId);
  // 0; -1 empty path; -2 cannot be opened (or its report lengths are unknown).
  int open_path(const std::string& path);
  // Bytes written; -1 no data; -2 closed; -3 shorter than the output report;
  // -4 time-out; -5 failure.
  int write(const uint8_t* data, size_t n, int timeoutMs);
  // Bytes copied (at most n); -1 no buffer; -2 closed; -3 time-out; -4 failure.
  int read(uint8_t* buffer, size_t n, int timeoutMs);
  int get_output_report_length() const;
  int get_input_report_length() const;
  bool isOpen() const { return m_open.load(); }
  void close();

 private:
  std::shared_ptr<HidBackend> m_backend;
  std::shared_ptr<HidDevice> m_device;
  mutable std::mutex m_deviceMutex;  // guards m_device itself, not its I/O
  std::atomic<bool> m_open{false};
  std::shared_ptr<HidDevice> device() const;
};

}  // namespace hidcomm
