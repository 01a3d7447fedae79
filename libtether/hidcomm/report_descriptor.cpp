#include "libtether/hidcomm/report_descriptor.h"

#include <map>

namespace hidcomm {

namespace {
// Sizes above this are no HID report a host can exchange.
constexpr uint64_t kMaxReportBits = 8ull * 65536;
}  // namespace

bool ParseReportLengths(const uint8_t* descriptor, size_t size, ReportLengths& lengths) {
  lengths = {};
  if (descriptor == nullptr && size != 0) return false;
  uint64_t reportSize = 0;
  uint64_t reportCount = 0;
  uint32_t reportId = 0;
  std::map<uint32_t, uint64_t> inputBits;
  std::map<uint32_t, uint64_t> outputBits;
  size_t pos = 0;
  while (pos < size) {
    const uint8_t prefix = descriptor[pos];
    if (prefix == 0xFE) {  // long item: data size in the next byte, skipped whole
      if (pos + 2 >= size) return false;
      const size_t skip = 3 + static_cast<size_t>(descriptor[pos + 1]);
      if (skip > size - pos) return false;
      pos += skip;
      continue;
    }
    const size_t dataSize = (prefix & 0x03) == 3 ? 4 : (prefix & 0x03);
    if (dataSize > size - pos - 1) return false;
    uint32_t value = 0;
    for (size_t i = 0; i < dataSize; ++i) value |= static_cast<uint32_t>(descriptor[pos + 1 + i]) << (8 * i);
    pos += 1 + dataSize;
    const uint8_t tag = prefix & 0xFC;
    switch (tag) {
      case 0x74:  // Report Size (global)
        reportSize = value;
        break;
      case 0x94:  // Report Count (global)
        reportCount = value;
        break;
      case 0x84:  // Report ID (global)
        reportId = value;
        break;
      case 0x80:    // Input (main)
      case 0x90: {  // Output (main)
        auto& bits = tag == 0x80 ? inputBits : outputBits;
        if (reportSize > kMaxReportBits || reportCount > kMaxReportBits) return false;
        bits[reportId] += reportSize * reportCount;
        if (bits[reportId] > kMaxReportBits) return false;
        break;
      }
      default:
        break;  // Push/Pop of globals are rare on such devices and not followed
    }
  }
  const auto longest = [](const std::map<uint32_t, uint64_t>& bits) {
    uint64_t most = 0;
    for (const auto& [id, n] : bits) most = std::max(most, n);
    return bits.empty() ? 0 : static_cast<int>((most + 7) / 8) + 1;
  };
  lengths.input = longest(inputBits);
  lengths.output = longest(outputBits);
  return true;
}

}  // namespace hidcomm
