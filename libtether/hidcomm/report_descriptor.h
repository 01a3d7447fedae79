// Report lengths from a HID report descriptor, as the device declares them:
// the longest input and output report in bytes, plus the report id byte
// (always counted, 0 for devices without numbered reports).
#pragma once

#include <cstddef>
#include <cstdint>

namespace hidcomm {

struct ReportLengths {
  int input = 0;   // 0: the device has no input report
  int output = 0;  // 0: no output report
};

// False when the descriptor is malformed (an item runs past the end, or a
// size or count is out of range).
bool ParseReportLengths(const uint8_t* descriptor, size_t size, ReportLengths& lengths);

}  // namespace hidcomm
