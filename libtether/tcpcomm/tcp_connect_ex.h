// CTcpConnectEx: one non-blocking TCP client socket as a ByteTransport.
// write/read may run on two threads at once; close() may come from any
// thread: it shuts the socket down, and the descriptor is released when the
// object goes, so a concurrent read never meets a reused descriptor.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "libtether/byte_transport.h"

namespace tcpcomm {

class CTcpConnectEx : public tether::ByteTransport {
 public:
  CTcpConnectEx() = default;
  // Takes over a connected socket (an accepted one, on the device side).
  explicit CTcpConnectEx(int connectedSocket);
  ~CTcpConnectEx() override;
  CTcpConnectEx(const CTcpConnectEx&) = delete;
  CTcpConnectEx& operator=(const CTcpConnectEx&) = delete;

  // Connects to a dotted-quad IPv4 address within `timeoutMs` (<= 0: 6000),
  // with keep-alive probing. 0, or -1 (bad address: no socket is created;
  // refused, unreachable or too slow: the reason goes to standard error).
  // Only a fresh object connects.
  int tcpConnectInet(const std::string& serverIp, uint16_t port, int timeoutMs);

  // Negative codes: -1 closed, -2 no data, -3 poll failed, -4 send error,
  // -5 the peer took nothing for timeoutMs (the frame may be cut: closed).
  int write(const uint8_t* data, size_t size, int timeoutMs) override;
  // Negative codes: -1 closed, -2 no buffer, -3 poll failed, -4 receive error
  // or the peer closed the connection.
  int read(uint8_t* buffer, size_t capacity, int timeoutMs) override;
  void close() override;
  bool isOpen() const override { return m_open.load(); }
  int id() const override { return m_socket; }

  // True for four dot-separated decimal parts of 0-255 and nothing else.
  static bool IsDottedQuad(const std::string& text);

 private:
  int m_socket = -1;
  std::atomic<bool> m_open{false};
};

}  // namespace tcpcomm
