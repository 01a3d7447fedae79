// cbl::CUdp: one UDP socket for the discovery broadcast, with 16 MiB buffers
// and address reuse.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace cbl {

class CUdp {
 public:
  CUdp();
  virtual ~CUdp();
  CUdp(const CUdp&) = delete;
  CUdp& operator=(const CUdp&) = delete;

  // Binds to `address` (default: all interfaces) at `port`: 0 or -2.
  int bind(uint16_t port, const std::string& address = "0.0.0.0");
  int setBroadcast(bool on);
  // Bytes sent; -1 no data; -2 failure.
  int sendTo(const void* data, size_t n, const std::string& ip, uint16_t port);
  // Waits up to timeoutMs for a datagram: bytes (sender in `from`), 0 on time-out, -1 no buffer, -2 failure.
  int receiveFrom(void* buffer, size_t size, std::string& from, int timeoutMs);

 private:
  int m_socket = -1;
};

}  // namespace cbl
