// A machine key source with values the test chooses: a processor signature
// and an adapter address, either of which can be missing.
#pragma once

#include <optional>

#include "state/machine_keys.h"

namespace state_test {

class FakeMachineKeys final : public state::MachineKeySource {
 public:
  FakeMachineKeys() = default;
  FakeMachineKeys(std::optional<uint32_t> signature, std::optional<state::HardwareAddress> address)
      : signature(signature), address(address) {}

  std::optional<uint32_t> processorSignature() const override { return signature; }
  std::optional<state::HardwareAddress> adapterAddress() const override { return address; }

  // Keys "00A20F12" and "00123456".
  std::optional<uint32_t> signature = 0x00A20F12;
  std::optional<state::HardwareAddress> address = state::HardwareAddress{0x02, 0xFC, 0x00, 0x12, 0x34, 0x56};
};

}  // namespace state_test
