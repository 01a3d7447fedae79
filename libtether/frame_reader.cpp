/*
 * Buffers TCP bytes that arrive in pieces and cuts them into packages. feed appends the bytes and
 * compacts the buffer. next reads a 32-bit little-endian length from header bytes 12 to 15 and
 * consumes one header-plus-data frame per call. An oversized length sets m_broken, and from then
 * on every next returns Oversized until reset.
 */
#include "libtether/frame_reader.h"

namespace tether {

void FrameReader::feed(const uint8_t* data, size_t size) {
  if (m_broken || size == 0) return;
  // Compact before growing so the buffer stays near one frame in size.
  if (m_start > 0 && m_start == m_buffer.size()) {
    m_buffer.clear();
    m_start = 0;
  } else if (m_start > 8192) {
    // Erasing only once more than 8192 bytes are consumed keeps the front-shifting copies rare.
    m_buffer.erase(m_buffer.begin(), m_buffer.begin() + static_cast<std::ptrdiff_t>(m_start));
    m_start = 0;
  }
  m_buffer.insert(m_buffer.end(), data, data + size);
}

FrameReader::Result FrameReader::next(CPackage& out) {
  if (m_broken) return Result::Oversized;
  const size_t available = m_buffer.size() - m_start;
  if (available < kTcpHeaderSize) return Result::NeedMore;
  const uint8_t* p = m_buffer.data() + m_start;
  const uint32_t length = static_cast<uint32_t>(p[12]) | (static_cast<uint32_t>(p[13]) << 8) |
                          (static_cast<uint32_t>(p[14]) << 16) | (static_cast<uint32_t>(p[15]) << 24);
  if (length > kMaxTcpAppData) {
    m_broken = true;
    m_buffer.clear();
    m_start = 0;
    return Result::Oversized;
  }
  const size_t frame = kTcpHeaderSize + length;
  // The whole frame must be buffered first: a length of 100 needs kTcpHeaderSize + 100 bytes
  // available.
  if (available < frame) return Result::NeedMore;
  // The frame is consumed before unpacking, so a frame that fails to unpack is dropped, not
  // retried.
  m_start += frame;
  out.frameMode = kFrameModeTcp;
  out.reportLength = 0;
  return out.unpack(p, frame) == 0 ? Result::Frame : Result::UnknownData;
}

void FrameReader::reset() {
  m_buffer.clear();
  m_start = 0;
  m_broken = false;
}

}  // namespace tether
