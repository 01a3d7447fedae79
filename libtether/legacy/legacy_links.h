// The two carriers of the legacy protocol.
#pragma once

#include <memory>

#include "libtether/hidcomm/chid.h"
#include "libtether/legacy/legacy_link.h"
#include "libtether/tcpcomm/tcp_connect_ex.h"

// Every HID report is 1025 bytes: report id 0 and 1024 data bytes; a read of
// n bytes takes ceil(n / 1024) reports, padding included.
class CHidCommOpOld : public legacy::LegacyLink {
 public:
  static constexpr size_t kReportData = 1024;
  explicit CHidCommOpOld(std::shared_ptr<hidcomm::HidBackend> backend) : m_hid(std::move(backend)) {}
  // 0, or the CHid open code.
  int startup(uint16_t vendorId, uint16_t productId) { return m_hid.open(vendorId, productId); }
  void close() { m_hid.close(); }
  int send(const uint8_t* data, size_t n, int timeoutMs) override;
  int receiveSome(uint8_t* buffer, size_t n, int timeoutMs) override;
  int receiveExact(uint8_t* buffer, size_t n, int timeoutMs) override;

 private:
  hidcomm::CHid m_hid;
};

class CTcpCommOpOld : public legacy::LegacyLink {
 public:
  CTcpCommOpOld() = default;
  // Takes over a connected socket (the device's side, in tests).
  explicit CTcpCommOpOld(int connectedSocket) : m_tcp(connectedSocket) {}
  // 0, or -1 when the connection failed within 6000 ms.
  int startClient(const std::string& serverIp, uint16_t port);
  void close() { m_tcp.close(); }
  int send(const uint8_t* data, size_t n, int timeoutMs) override;
  int receiveSome(uint8_t* buffer, size_t n, int timeoutMs) override;
  int receiveExact(uint8_t* buffer, size_t n, int timeoutMs) override;
  void clearRemain() override;

 private:
  tcpcomm::CTcpConnectEx m_tcp;
};
