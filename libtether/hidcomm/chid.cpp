/*
 * Wraps one HID device reached through a backend. open enumerates, then hands the first match to
 * open_path, which installs the device under m_deviceMutex. write, read and the report-length
 * getters take a shared_ptr snapshot through device(), so close() on another thread cannot free
 * the device in the middle of their I/O. Backend results are mapped onto this class's own return
 * codes.
 */
#include "libtether/hidcomm/chid.h"

#include "libtether/log.h"

namespace hidcomm {

using namespace tether;

int CHid::init() {
  if (!m_backend) {
    TETHER_LOG_ERROR("laod hid dll error, get hid function erro.");
    return -1;
  }
  return 0;
}

std::vector<HidDeviceInfo> CHid::enumerate(uint16_t vendorId, uint16_t productId) {
  if (init() != 0) {
    TETHER_LOG_ERROR("failed to initialize.");
    return {};
  }
  return m_backend->enumerate(vendorId, productId);
}

int CHid::open(uint16_t vendorId, uint16_t productId) {
  if (init() != 0) return -1;
  // Only the first match is opened when several interfaces share the ids.
  const std::vector<HidDeviceInfo> found = enumerate(vendorId, productId);
  if (found.empty()) {
    TETHER_LOG_ERROR("path_to_open is empty pointer.");
    return -3;
  }
  if (open_path(found.front().path) != 0) {
    TETHER_LOG_ERROR("failed to open path.");
    return -2;
  }
  return 0;
}

int CHid::open_path(const std::string& path) {
  if (path.empty()) {
    TETHER_LOG_ERROR("path is empty pointer.");
    return -1;
  }
  std::unique_ptr<HidDevice> opened = m_backend ? m_backend->open(path) : nullptr;
  // Zero or negative report lengths are refused because write and read size each report from them.
  if (!opened || opened->outputReportLength() <= 0 || opened->inputReportLength() <= 0) {
    TETHER_LOG_ERROR("device handle is invalid.");
    return -2;
  }
  // The lock covers only the swap into m_device, not the backend open above it.
  std::lock_guard<std::mutex> lock(m_deviceMutex);
  m_device = std::move(opened);
  m_open = true;
  return 0;
}

// The copy keeps the device alive for the caller's I/O even if close() resets m_device meanwhile;
// it is null once closed.
std::shared_ptr<HidDevice> CHid::device() const {
  std::lock_guard<std::mutex> lock(m_deviceMutex);
  return m_open ? m_device : nullptr;
}

int CHid::write(const uint8_t* data, size_t n, int timeoutMs) {
  if (data == nullptr) {
    TETHER_LOG_ERROR("data is empty pointer.");
    return -1;
  }
  std::shared_ptr<HidDevice> dev = device();
  if (!dev) {
    TETHER_LOG_ERROR("device handle is invalid.");
    return -2;
  }
  if (n < static_cast<size_t>(dev->outputReportLength())) {
    TETHER_LOG_ERROR("length less than the output report length of device.");
    return -3;
  }
  // One report is exactly the output report length; longer buffers are cut.
  const int written = dev->write(data, static_cast<size_t>(dev->outputReportLength()), timeoutMs);
  // The device's -4 is its time-out code and passes through as -4; every other negative becomes
  // -5.
  if (written == -4) {
    TETHER_LOG_ERROR("WaitForSingleObject timeout.");
    return -4;
  }
  if (written < 0) {
    TETHER_LOG_ERROR("GetOverlappedResult error, return value = %d.", written);
    return -5;
  }
  return written;
}

int CHid::read(uint8_t* buffer, size_t n, int timeoutMs) {
  if (buffer == nullptr) {
    TETHER_LOG_ERROR("data is empty pointer, or initialize failed.");
    return -1;
  }
  std::shared_ptr<HidDevice> dev = device();
  if (!dev) return -2;
  // n may be smaller than the input report; the device copies at most n bytes.
  const int got = dev->read(buffer, n, timeoutMs);
  // Idle time-outs are normal for a read thread and are not logged.
  if (got == 0) return -3;
  if (got < 0) {
    TETHER_LOG_ERROR("GetOverlappedResult error, return value = %d.", got);
    return -4;
  }
  return got;
}

int CHid::get_output_report_length() const {
  std::shared_ptr<HidDevice> dev = device();
  if (!dev) {
    TETHER_LOG_ERROR("device handle is invalid.");
    return -1;
  }
  return dev->outputReportLength();
}

int CHid::get_input_report_length() const {
  std::shared_ptr<HidDevice> dev = device();
  if (!dev) {
    TETHER_LOG_ERROR("device handle is invalid.");
    return -1;
  }
  return dev->inputReportLength();
}

void CHid::close() {
  // Resetting drops only this object's reference; a thread still holding a snapshot from device()
  // finishes its call with it.
  std::lock_guard<std::mutex> lock(m_deviceMutex);
  m_open = false;
  m_device.reset();
}

}  // namespace hidcomm
