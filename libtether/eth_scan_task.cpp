/*
 * Runs device discovery. The Zarno scans delegate to the discovery helpers, and the HMI scans do
 * nothing and return 0.
 */
#include "tether/eth_scan_task.h"

#include "libtether/discovery/scan.h"

int CEthScanTask::udpScanZarnoDevice(uint16_t port, std::list<std::string>& found) {
  try {
    // Exceptions are swallowed, and the scan reports 0 whatever it found.
    discovery::UdpBroadcastScan(discovery::ListBroadcastInterfaces(), port, found);
  } catch (const std::exception&) {
  }
  return 0;
}

int CEthScanTask::tcpScanZarnoDevice(const char* start, uint16_t port, std::list<std::string>& found) {
  try {
    // A null start is passed on as an empty string.
    return discovery::TcpSweep(start != nullptr ? start : "", port, found, m_mutex, discovery::TcpProber());
  } catch (const std::exception&) {
    return -1;
  }
}

int CEthScanTask::udpScanHmiDevice(uint16_t, std::list<std::string>&) {
  return 0;
}

int CEthScanTask::tcpScanHmiDevice(const char*, uint16_t, std::list<std::string>&) {
  return 0;
}
