#include "libtether/discovery/scan.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <memory>

#include "libtether/discovery/cudp.h"
#include "libtether/log.h"
#include "libtether/tcpcomm/tcp_connect_ex.h"

namespace discovery {

namespace {

std::string Text(const sockaddr* address) {
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text);
  return text;
}

void AddOnce(std::list<std::string>& found, const std::string& address) {
  if (std::find(found.begin(), found.end(), address) == found.end()) found.push_back(address);
}

}  // namespace

std::vector<LocalInterface> ListBroadcastInterfaces() {
  std::vector<LocalInterface> interfaces;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return interfaces;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) continue;
    if ((it->ifa_flags & IFF_UP) == 0 || (it->ifa_flags & IFF_LOOPBACK) != 0) continue;
    if ((it->ifa_flags & IFF_BROADCAST) == 0 || it->ifa_broadaddr == nullptr) continue;
    interfaces.push_back({it->ifa_name, Text(it->ifa_addr), Text(it->ifa_broadaddr)});
  }
  freeifaddrs(list);
  return interfaces;
}

void UdpBroadcastScan(const std::vector<LocalInterface>& interfaces, uint16_t port, std::list<std::string>& found,
                      int waitMs) {
  for (const LocalInterface& interface : interfaces) {
    cbl::CUdp udp;
    if (udp.bind(port) != 0 || udp.setBroadcast(true) != 0) continue;
    if (udp.sendTo(kProbe, sizeof kProbe - 1, interface.broadcast, port) < 0) continue;
    char buffer[4096];
    std::string from;
    while (udp.receiveFrom(buffer, sizeof buffer, from, waitMs) > 0) {
      // Our own probe comes back too; so may probes from our other interfaces.
      const bool ours = std::any_of(interfaces.begin(), interfaces.end(),
                                    [&](const LocalInterface& local) { return local.address == from; });
      if (!ours) AddOnce(found, from);
    }
  }
}

Prober TcpProber(int connectTimeoutMs, int readTimeoutMs) {
  // The answer budget is shared by the whole sweep: after 128 bytes later devices are not read from.
  auto budget = std::make_shared<std::atomic<int>>(0);
  return [=](const std::string& ip, uint16_t port) {
    tcpcomm::CTcpConnectEx connection;
    if (connection.tcpConnectInet(ip, port, connectTimeoutMs) != 0) return false;
    const int sent =
        connection.write(reinterpret_cast<const uint8_t*>(kProbe), sizeof kProbe - 1, connectTimeoutMs * 100);
    if (sent <= 0) return false;
    uint8_t answer[1024];
    while (budget->load() < 128) {
      const int got = connection.read(answer, sizeof answer, readTimeoutMs);
      if (got <= 0) break;
      budget->fetch_add(got);
    }
    return true;
  };
}

int TcpSweep(const std::string& start, uint16_t port, std::list<std::string>& found, std::mutex& listMutex,
             const Prober& probe) {
  if (start.empty()) {
    TETHER_LOG_ERROR("sIp is empty.");
    return -1;
  }
  in_addr parsed{};
  if (!tcpcomm::CTcpConnectEx::IsDottedQuad(start) || inet_pton(AF_INET, start.c_str(), &parsed) != 1) {
    TETHER_LOG_ERROR("start address %s is not a dotted IPv4 address.", start.c_str());
    return -3;
  }
  const size_t lastDot = start.rfind('.');
  const std::string prefix = start.substr(0, lastDot);
  const int first = std::stoi(start.substr(lastDot + 1));
  for (int last = first; last <= 255 && last < first + kSweepWindow; ++last) {
    const std::string address = prefix + "." + std::to_string(last);
    if (!probe(address, port)) continue;
    std::lock_guard<std::mutex> lock(listMutex);
    AddOnce(found, address);
  }
  return 0;
}

}  // namespace discovery
