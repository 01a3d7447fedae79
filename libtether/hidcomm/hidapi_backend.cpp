/*
 * Gives libtether real HID devices through hidapi. enumerate copies each hidapi entry into a
 * HidDeviceInfo and narrows its wide strings to ASCII. open first reads the device's report
 * lengths from its sysfs report descriptor, then opens the path and wraps the handle in
 * HidapiDevice. Every hidapi call goes through that wrapper. m_ok records whether hid_init
 * succeeded; without it, enumerate returns nothing and open returns null.
 */
#include "libtether/hidcomm/hidapi_backend.h"

#include <hidapi/hidapi.h>

#include <fstream>
#include <iterator>
#include <mutex>
#include <vector>

#include "libtether/hidcomm/report_descriptor.h"
#include "libtether/log.h"

namespace hidcomm {

namespace {

// Each non-ASCII character becomes '?', output stops at 1024 characters, and a null pointer gives
// an empty string.
std::string Narrow(const wchar_t* text) {
  std::string out;
  for (; text != nullptr && *text != 0 && out.size() < 1024; ++text) {
    out += *text < 0x80 ? static_cast<char>(*text) : '?';
  }
  return out;
}

// "/dev/hidrawN" -> the descriptor of hidrawN in sysfs.
bool ReadLengths(const std::string& path, ReportLengths& lengths) {
  const size_t slash = path.rfind('/');
  const std::string node = slash == std::string::npos ? path : path.substr(slash + 1);
  // Only a last path component that starts with "hidraw" and has no ".." is used, so the sysfs
  // path cannot leave /sys/class/hidraw. For example, "/dev/hidraw3" gives "hidraw3".
  if (node.rfind("hidraw", 0) != 0 || node.find("..") != std::string::npos) return false;
  std::ifstream in("/sys/class/hidraw/" + node + "/device/report_descriptor", std::ios::binary);
  if (!in) return false;
  std::vector<uint8_t> bytes;
  char c;
  while (bytes.size() < 4096 && in.get(c)) bytes.push_back(static_cast<uint8_t>(c));
  // At most 4096 descriptor bytes are parsed; a longer descriptor is cut off there.
  return ParseReportLengths(bytes.data(), bytes.size(), lengths);
}

class HidapiDevice : public HidDevice {
 public:
  HidapiDevice(hid_device* handle, ReportLengths lengths) : m_handle(handle), m_lengths(lengths) {}
  ~HidapiDevice() override { hid_close(m_handle); }
  int write(const uint8_t* data, size_t size, int /*timeoutMs*/) override {
    // hidraw writes block only while the kernel queue is full; hidapi gives no time-out here.
    const int written = hid_write(m_handle, data, size);
    // Every hidapi write failure is reported as -5.
    return written < 0 ? -5 : written;
  }
  int read(uint8_t* buffer, size_t capacity, int timeoutMs) override {
    // Data lands one byte in, with one byte less room. With capacity 65, at most 64 bytes are
    // read, and a 64-byte read returns 65 with a zero in buffer[0].
    const int got = hid_read_timeout(m_handle, buffer + 1, capacity > 0 ? capacity - 1 : 0, timeoutMs);
    if (got < 0) return -1;
    if (got == 0) return 0;
    buffer[0] = 0;  // hidraw drops the id byte of unnumbered reports; put it back
    return got + 1;
  }
  int outputReportLength() const override { return m_lengths.output; }
  int inputReportLength() const override { return m_lengths.input; }

 private:
  hid_device* m_handle;
  ReportLengths m_lengths;
};

class HidapiBackend : public HidBackend {
 public:
  HidapiBackend() { m_ok = hid_init() == 0; }
  ~HidapiBackend() override {
    if (m_ok) hid_exit();
  }
  std::vector<HidDeviceInfo> enumerate(uint16_t vendorId, uint16_t productId) override {
    std::vector<HidDeviceInfo> found;
    if (!m_ok) return found;
    hid_device_info* list = hid_enumerate(vendorId, productId);
    for (hid_device_info* it = list; it != nullptr; it = it->next) {
      HidDeviceInfo info;
      info.path = it->path != nullptr ? it->path : "";
      info.vendorId = it->vendor_id;
      info.productId = it->product_id;
      info.serialNumber = Narrow(it->serial_number);
      info.product = Narrow(it->product_string);
      info.usagePage = it->usage_page;
      info.usage = it->usage;
      info.interfaceNumber = it->interface_number;
      found.push_back(std::move(info));
    }
    hid_free_enumeration(list);
    return found;
  }
  std::unique_ptr<HidDevice> open(const std::string& path) override {
    ReportLengths lengths;
    // A device whose report lengths cannot be known is refused before any handle is opened.
    if (!m_ok || !ReadLengths(path, lengths)) {
      TETHER_LOG_ERROR("report lengths of %s unknown.", path.c_str());
      return nullptr;
    }
    hid_device* handle = hid_open_path(path.c_str());
    if (handle == nullptr) return nullptr;
    return std::make_unique<HidapiDevice>(handle, lengths);
  }

 private:
  bool m_ok = false;
};

}  // namespace

std::shared_ptr<HidBackend> MakeHidapiBackend() {
  return std::make_shared<HidapiBackend>();
}

}  // namespace hidcomm
