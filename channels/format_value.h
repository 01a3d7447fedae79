// The value text sent to the platform for a point an OPC client wrote.
#pragma once

#include <cstdint>
#include <string>

namespace channels {

// Longest value text FormatValueText returns.
inline constexpr std::size_t kMaxValueText = 255;

// Formats a point's binary value (rawValue, little-endian, read as the
// 16-, 32- or 64-bit value of dataId) as text of at most 255 characters:
// binary (100, 200, 400), octal (1x1), upper-case hex (1x2), decimal-looking
// hex with an inserted point (1x3; "0" when a hex letter shows), signed (1x4)
// and unsigned (1x5) decimal scaled by 10^fracDigits, float (206) and double
// (406) with fracDigits decimals; empty for other codes. The integer part is
// then cut to its last intDigits digits (intDigits 0 or less: no cut).
std::string FormatValueText(uint64_t rawValue, int32_t dataId, int32_t intDigits, int32_t fracDigits);

}  // namespace channels
