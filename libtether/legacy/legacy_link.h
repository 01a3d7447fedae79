// How the legacy protocol's bytes travel: HID reports of 1024 data bytes
// (CHidCommOpOld) or a TCP stream (CTcpCommOpOld).
#pragma once

#include <cstddef>
#include <cstdint>

namespace legacy {

class LegacyLink {
 public:
  virtual ~LegacyLink() = default;
  // Writes all n bytes: n, or negative.
  virtual int send(const uint8_t* data, size_t n, int timeoutMs) = 0;
  // One reply's worth, at most n bytes: HID one report, TCP one receive.
  // The count, 0 on time-out, negative on failure.
  virtual int receiveSome(uint8_t* buffer, size_t n, int timeoutMs) = 0;
  // Exactly n bytes however they arrive, each wait up to timeoutMs: n, 0 when
  // the data stopped, negative on failure.
  virtual int receiveExact(uint8_t* buffer, size_t n, int timeoutMs) = 0;
  // Drops input left over from an earlier exchange.
  virtual void clearRemain() {}
};

}  // namespace legacy
