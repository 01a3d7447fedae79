/*
 * Binds the UDP port, then a detached thread, which keeps the socket alive through its shared_ptr,
 * waits in one-second receives and answers only datagrams equal to the probe, replying to the
 * sender's address at the bound port.
 */
#include "tools/device-sim/discovery_responder.h"

#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "libtether/discovery/cudp.h"
#include "libtether/discovery/scan.h"

namespace devicesim {

bool StartDiscoveryResponder(uint16_t port) {
  auto udp = std::make_shared<cbl::CUdp>();
  if (udp->bind(port) != 0) return false;
  std::thread([udp, port] {
    char buffer[4096];
    std::string from;
    for (;;) {
      const int got = udp->receiveFrom(buffer, sizeof buffer, from, 1000);
      if (got < 0) return;
      const size_t probe = sizeof discovery::kProbe - 1;
      if (static_cast<size_t>(got) != probe || memcmp(buffer, discovery::kProbe, probe) != 0) continue;
      const char answer[] = "device-sim\r";
      udp->sendTo(answer, sizeof answer - 1, from, port);
    }
  }).detach();
  return true;
}

}  // namespace devicesim
