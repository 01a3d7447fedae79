// Remembered passwords come back from the user store as scrambled text, which
// anyone with the file can change: arbitrary text to PasswordUnscramble. What
// it accepts must scramble back to text that unscrambles to the same password.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cbl/utf8.h"
#include "state/password_scramble.h"

namespace {

// Fixed keys: "00A20F12" and "00123456".
class FixedKeys final : public state::MachineKeySource {
 public:
  std::optional<uint32_t> processorSignature() const override { return 0x00A20F12; }
  std::optional<state::HardwareAddress> adapterAddress() const override {
    return state::HardwareAddress{0x02, 0xFC, 0x00, 0x12, 0x34, 0x56};
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const FixedKeys keys;
  std::wstring text = cbl::Utf8ToWide(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!state::PasswordUnscramble(text, keys, nullptr)) return 0;

  const std::wstring password = text;
  std::wstring scrambled = password;
  if (!state::PasswordScramble(scrambled, keys)) __builtin_trap();
  if (scrambled.size() > state::kMaxScrambledLength) return 0;  // the password grew when decoded
  if (!state::PasswordUnscramble(scrambled, keys, nullptr) || scrambled != password) __builtin_trap();
  return 0;
}
