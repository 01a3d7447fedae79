/*
 * Carries the legacy link over HID reports and over a TCP stream. The HID side splits each write
 * into 1024-byte pieces behind a zero report id and strips that id from each report it reads. The
 * TCP side turns transport errors into its own negative codes and logs them, and builds the exact
 * read from repeated receiveSome calls.
 */
#include "libtether/legacy/legacy_links.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "libtether/log.h"

int CHidCommOpOld::send(const uint8_t* data, size_t n, int timeoutMs) {
  if (data == nullptr || n == 0) return -1;
  // One extra byte holds the report id at index 0; the buffer is zeroed every round, so the last,
  // shorter piece goes out padded.
  std::vector<uint8_t> report(kReportData + 1);
  for (size_t offset = 0; offset < n; offset += kReportData) {
    std::fill(report.begin(), report.end(), 0);
    std::memcpy(report.data() + 1, data + offset, std::min(kReportData, n - offset));
    const int written = m_hid.write(report.data(), report.size(), timeoutMs);
    if (written < 0) return written;
  }
  return static_cast<int>(n);
}

int CHidCommOpOld::receiveSome(uint8_t* buffer, size_t n, int timeoutMs) {
  return receiveExact(buffer, std::min(n, kReportData), timeoutMs);
}

int CHidCommOpOld::receiveExact(uint8_t* buffer, size_t n, int timeoutMs) {
  if (buffer == nullptr || n == 0) return -1;
  std::vector<uint8_t> report(kReportData + 1);
  for (size_t got = 0; got < n;) {
    const int read = m_hid.read(report.data(), report.size(), timeoutMs);
    // A read code of -3 is treated as the data stopping and gives 0, as LegacyLink asks; other
    // negative codes pass through.
    if (read == -3) return 0;  // the data stopped
    if (read < 0) return read;
    // A report of 0 or 1 bytes carries nothing past the id and is skipped.
    if (read < 2) continue;
    // For example, n = 1500 takes two reports: first 1024 bytes, then min(1024, 476, read - 1) =
    // 476; the rest of the second report is dropped.
    const size_t take = std::min<size_t>({kReportData, n - got, static_cast<size_t>(read) - 1});
    std::memcpy(buffer + got, report.data() + 1, take);
    got += take;
  }
  return static_cast<int>(n);
}

int CTcpCommOpOld::startClient(const std::string& serverIp, uint16_t port) {
  const int connected = m_tcp.tcpConnectInet(serverIp, port, 6000);
  if (connected != 0) {
    TETHER_LOG_ERROR("tcpConnectInet error, return value = %d.", connected);
    return -1;
  }
  return 0;
}

int CTcpCommOpOld::send(const uint8_t* data, size_t n, int timeoutMs) {
  if (data == nullptr) {
    TETHER_LOG_ERROR("pData is empty pointer.");
    return -1;
  }
  if (n == 0) {
    TETHER_LOG_ERROR("nDataSize is less than or equal than 0.");
    return -2;
  }
  const int sent = m_tcp.write(data, n, timeoutMs > 0 ? timeoutMs : 3000);
  if (sent < 0) {
    TETHER_LOG_ERROR("tcp send data error, return value = %d.", sent);
    return -3;
  }
  return sent;
}

int CTcpCommOpOld::receiveSome(uint8_t* buffer, size_t n, int timeoutMs) {
  if (buffer == nullptr) {
    TETHER_LOG_ERROR("pRecvData is empty pointer.");
    return -1;
  }
  const int got = m_tcp.read(buffer, n, timeoutMs > 0 ? timeoutMs : 1);
  if (got < 0) {
    TETHER_LOG_ERROR("tcp recv data error, return value = %d.", got);
    return -2;
  }
  return got;
}

int CTcpCommOpOld::receiveExact(uint8_t* buffer, size_t n, int timeoutMs) {
  for (size_t got = 0; got < n;) {
    const int read = receiveSome(buffer + got, n - got, timeoutMs);
    // A time-out (0) or a negative code ends the loop with that value; bytes already placed stay
    // in the buffer.
    if (read <= 0) return read;
    got += static_cast<size_t>(read);
  }
  return static_cast<int>(n);
}

void CTcpCommOpOld::clearRemain() {
  uint8_t scratch[256];
  // One read of at most 256 bytes with a 20 ms wait, so leftover input beyond 256 bytes is not
  // drained.
  if (m_tcp.isOpen()) m_tcp.read(scratch, sizeof scratch, 20);
}
