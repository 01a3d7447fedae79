// ConvertValueText: the binary value of a monitoring point from the value
// text the platform sends, by the point's data type code.
//
// Thread-safe; no state.
#pragma once

#include <cstdint>
#include <string_view>

namespace cloud {

// Longest value text converted; longer texts are cut to this many characters.
inline constexpr size_t kMaxValueTextChars = 511;

// Parses `text` by `dataId` and stores the result little-endian in the low 2,
// 4 or 8 bytes of `rawValue` (codes 100-105, 200-206, 400-406); code 1000
// clears all 8 bytes; any other code leaves `rawValue` unchanged.
//
// fracDigits 0: base 2 (x00), 8 (x01), 16 (x02, x03), signed (x04) or
// unsigned (x05) decimal as a 64-bit integer; 206 float, 406 double.
// fracDigits not 0: for 103-105 and 203-205 the text becomes a scaled
// integer ("12.5" with 2 digits gives 1250; extra digits are cut, not
// rounded; a negative count keeps no digits) parsed as an unsigned 32-bit
// integer, base 16 for x03 and 10 otherwise, a minus sign giving the two's
// complement; 206 and 406 are parsed as floats; every other integer code is
// parsed as with fracDigits 0. Unparsable text gives 0; out-of-range values
// saturate. `intDigits` is not used.
void ConvertValueText(std::wstring_view text, int32_t intDigits, int32_t fracDigits, int32_t dataId,
                      uint8_t (&rawValue)[8]);

}  // namespace cloud
