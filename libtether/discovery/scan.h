// Device discovery: a UDP broadcast of "GetHostName\r" on every IPv4
// interface of this host, and a TCP sweep over up to 70 addresses. Any host
// that reacts counts as a device.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <vector>

namespace discovery {

inline constexpr char kProbe[] = "GetHostName\r";
constexpr int kSweepWindow = 70;

struct LocalInterface {
  std::string name;
  std::string address;    // dotted IPv4
  std::string broadcast;  // the interface's own broadcast address
};

// This host's IPv4 interfaces that are up and can broadcast, loopback left out.
std::vector<LocalInterface> ListBroadcastInterfaces();

// Broadcasts the probe from each interface and collects the senders of the
// answers (never the interface's own address), each once. `waitMs`: how
// long to wait for the next answer before the interface is done.
void UdpBroadcastScan(const std::vector<LocalInterface>& interfaces, uint16_t port, std::list<std::string>& found,
                      int waitMs = 100);

// Probes one address: true when it accepted a connection and the probe.
using Prober = std::function<bool(const std::string& ip, uint16_t port)>;
Prober TcpProber(int connectTimeoutMs = 10, int readTimeoutMs = 3000);

// Sweeps from `start` (a.b.c.d) while the last part stays <= 255, at most 70
// addresses. 0; -1 empty start; -3 not four decimal parts of 0-255.
int TcpSweep(const std::string& start, uint16_t port, std::list<std::string>& found, std::mutex& listMutex,
             const Prober& probe);

}  // namespace discovery
