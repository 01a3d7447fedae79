// Finding devices on the local network. Each scan blocks the calling thread
// and adds the dotted IPv4 address of every device that answered to
// `found`, once; entries already there stay. Only gateway devices are
// scanned for: the HMI panel scans return 0 and change nothing.
#pragma once

#include <cstdint>
#include <list>
#include <mutex>
#include <string>

#include "tether/export.h"

class TETHER_API CEthScanTask {
 public:
  CEthScanTask() = default;
  virtual ~CEthScanTask() = default;

  // UDP broadcast on each IPv4 interface of this host (loopback left out). 0.
  int udpScanZarnoDevice(uint16_t port, std::list<std::string>& found);
  // TCP connections to `start` and the addresses after it in its /24, at
  // most 70. 0; -1 empty start; -3 not a dotted IPv4 address.
  int tcpScanZarnoDevice(const char* start, uint16_t port, std::list<std::string>& found);
  int udpScanHmiDevice(uint16_t port, std::list<std::string>& found);
  int tcpScanHmiDevice(const char* start, uint16_t port, std::list<std::string>& found);

 private:
  std::mutex m_mutex;
};
