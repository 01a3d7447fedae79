// FrameReader: turns a TCP byte stream, arriving in pieces of any size, into
// CPackage values. Not thread-safe: one per receive loop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "libtether/package.h"

namespace tether {

class FrameReader {
 public:
  enum class Result {
    NeedMore,     // no whole frame buffered yet
    Frame,        // `out` holds the next package
    UnknownData,  // one frame that does not unpack was consumed and dropped
    Oversized,    // a header announces more than kMaxTcpAppData bytes: the
                  // stream cannot be followed any more; close the link
  };

  void feed(const uint8_t* data, size_t size);
  Result next(CPackage& out);
  // Drops what is buffered (a new connection starts afresh).
  void reset();

 private:
  std::vector<uint8_t> m_buffer;
  size_t m_start = 0;
  bool m_broken = false;
};

}  // namespace tether
