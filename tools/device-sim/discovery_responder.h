// device-sim's answer to the discovery broadcast: every "GetHostName\r" that
// reaches the UDP port gets "device-sim\r" back at the sender's port.
#pragma once

#include <cstdint>

namespace devicesim {

// Binds the port on all interfaces and answers on a thread of its own for
// the life of the process. False when the port cannot be bound.
bool StartDiscoveryResponder(uint16_t port);

}  // namespace devicesim
