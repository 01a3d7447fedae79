// CRC-16/XMODEM (polynomial 0x1021, initial value 0, no reflection, no final
// XOR): the checksum of HID frames. "123456789" gives 0x31C3.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tether {

uint16_t Crc16Xmodem(const uint8_t* data, size_t size);

}  // namespace tether
