// The narrow byte transport every link of libtether runs over: TCP sockets,
// HID devices and the scripted fakes of the tests each implement it in one
// file. Implementations are safe for one writer and one reader at a time
// (callers serialise writers); close() may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tether {

class ByteTransport {
 public:
  virtual ~ByteTransport() = default;

  // Writes all `size` bytes, waiting at most `timeoutMs` each time the link
  // cannot take more. Returns `size`, or a negative code; a failed write
  // closes the transport (the peer may hold part of the bytes).
  virtual int write(const uint8_t* data, size_t size, int timeoutMs) = 0;
  // Reads what has arrived, at most `capacity` bytes, waiting up to
  // `timeoutMs` (<= 0: without limit). Returns the count, 0 on time-out, or a
  // negative code when the link failed or the peer closed it (the transport
  // is then closed).
  virtual int read(uint8_t* buffer, size_t capacity, int timeoutMs) = 0;
  virtual void close() = 0;
  virtual bool isOpen() const = 0;
  // A number naming the link in diagnostics (the socket on TCP).
  virtual int id() const = 0;
};

}  // namespace tether
