// The two DES keys that tie a remembered password to this computer.
//
// The first key is the processor signature word (CPUID leaf 1, EAX) as 8
// uppercase hexadecimal characters; the second is bytes 3 to 6 of the first
// network adapter's hardware address, likewise. Each key is those 8 ASCII
// characters taken as the 8 bytes of a DES key (parity bits ignored).
//
// The raw values come from a MachineKeySource, so tests can stand in for the
// processor and the network adapters. Keys are read afresh on every call.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace state {

using DesKey = std::array<uint8_t, 8>;
using HardwareAddress = std::array<uint8_t, 6>;

class MachineKeySource {
 public:
  virtual ~MachineKeySource() = default;
  // The processor signature word; nothing where the processor cannot tell.
  virtual std::optional<uint32_t> processorSignature() const = 0;
  // The first six bytes of the first adapter's hardware address; nothing
  // when the computer has no network adapter.
  virtual std::optional<HardwareAddress> adapterAddress() const = 0;
};

// This computer: CPUID, and the network interfaces of the calling thread's
// network namespace (see detail::FirstAdapter for which one counts).
class SystemMachineKeySource final : public MachineKeySource {
 public:
  std::optional<uint32_t> processorSignature() const override;
  std::optional<HardwareAddress> adapterAddress() const override;
};

struct MachineKeys {
  std::optional<DesKey> first;   // nothing when the signature word is missing or 0
  std::optional<DesKey> second;  // nothing without a network adapter
};

MachineKeys ReadMachineKeys(const MachineKeySource& source);

namespace detail {

// One network interface as the system lists it.
struct Adapter {
  std::string name;
  std::vector<uint8_t> address;  // hardware address, any length
  bool loopback = false;
  bool randomAddress = false;  // the kernel made the address up (it changes at every boot)
};

// The adapter whose address makes the key, in the system's order: the first
// one that is not loopback and has an address of at least six bytes that are
// not all zero. One whose address stays across reboots is preferred over one
// whose address is random, so that virtual devices listed before the real
// network card do not change the key at every boot.
std::optional<HardwareAddress> FirstAdapter(const std::vector<Adapter>& adapters);

}  // namespace detail
}  // namespace state
