// The HID access libtether needs, behind one interface: hidapi (hidraw) for
// real devices, an in-memory device pair for the tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace hidcomm {

// One HID interface found by enumerate.
struct HidDeviceInfo {
  std::string path;
  uint16_t vendorId = 0;
  uint16_t productId = 0;
  std::string serialNumber;
  std::string product;
  uint16_t usagePage = 0;
  uint16_t usage = 0;
  int interfaceNumber = -1;
};

// An open device. Reports include the report id byte (0 for devices
// without numbered reports). One reader and one writer at a time.
class HidDevice {
 public:
  virtual ~HidDevice() = default;
  // Writes one output report: bytes written, -4 time-out, other negatives failure.
  virtual int write(const uint8_t* data, size_t size, int timeoutMs) = 0;
  // Reads one input report, at most `capacity` bytes: the count, 0 on
  // time-out, negative on failure.
  virtual int read(uint8_t* buffer, size_t capacity, int timeoutMs) = 0;
  virtual int outputReportLength() const = 0;
  virtual int inputReportLength() const = 0;
};

class HidBackend {
 public:
  virtual ~HidBackend() = default;
  // Present interfaces whose ids match; 0 matches any id.
  virtual std::vector<HidDeviceInfo> enumerate(uint16_t vendorId, uint16_t productId) = 0;
  // Null when the path cannot be opened or its report lengths are unknown.
  virtual std::unique_ptr<HidDevice> open(const std::string& path) = 0;
};

}  // namespace hidcomm
