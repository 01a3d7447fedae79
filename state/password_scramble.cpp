#include "state/password_scramble.h"

#include <openssl/des.h>

#include <algorithm>
#include <iterator>
#include <optional>

#include "cbl/utf8.h"

namespace state {
namespace {

constexpr wchar_t kUpperHex[] = L"0123456789ABCDEF";

int HexDigit(wchar_t c) {
  if (c >= L'0' && c <= L'9') return c - L'0';
  if (c >= L'A' && c <= L'F') return c - L'A' + 10;
  if (c >= L'a' && c <= L'f') return c - L'a' + 10;
  return -1;
}

// The bytes of whole 8-byte blocks written as hexadecimal, or nothing.
std::optional<std::string> DecodeBlocks(const std::wstring& text) {
  if (text.size() % 16 != 0 || text.size() > kMaxScrambledLength) return std::nullopt;
  std::string bytes;
  bytes.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    const int high = HexDigit(text[i]);
    const int low = HexDigit(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes.push_back(static_cast<char>(high * 16 + low));
  }
  return bytes;
}

}  // namespace

namespace detail {

DesBlock DesEcb(const DesBlock& input, const DesKey& key, DesMode mode) {
  DesBlock output{};
  // The single-block DES interface is deprecated in OpenSSL 3 but is the
  // one that works without the legacy provider.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  DES_cblock keyBlock;
  std::copy(key.begin(), key.end(), keyBlock);
  DES_key_schedule schedule;
  DES_set_key_unchecked(&keyBlock, &schedule);  // parity bits are ignored, as the standard says
  DES_cblock in;
  DES_cblock out;
  std::copy(input.begin(), input.end(), in);
  DES_ecb_encrypt(&in, &out, &schedule, mode == DesMode::Encrypt ? DES_ENCRYPT : DES_DECRYPT);
  std::copy(std::begin(out), std::end(out), output.begin());
#pragma GCC diagnostic pop
  return output;
}

}  // namespace detail

int PasswordScramble(std::wstring& password, const MachineKeySource& keys) {
  const MachineKeys machine = ReadMachineKeys(keys);
  if (!machine.first || !machine.second) return 0;
  const std::string bytes = cbl::WideToUtf8(std::wstring_view(password.c_str()));
  std::wstring scrambled;
  for (size_t at = 0; at < bytes.size(); at += 8) {
    detail::DesBlock block{};
    const size_t length = std::min<size_t>(8, bytes.size() - at);
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), length, block.begin());
    block = detail::DesEcb(block, *machine.first, detail::DesMode::Encrypt);
    block = detail::DesEcb(block, *machine.second, detail::DesMode::Encrypt);
    for (const uint8_t byte : block) {
      scrambled += kUpperHex[byte >> 4];
      scrambled += kUpperHex[byte & 0x0F];
    }
  }
  password = scrambled;
  return 1;
}

int PasswordUnscramble(std::wstring& text, const MachineKeySource& keys, const MessageHook& showMessage) {
  const MachineKeys machine = ReadMachineKeys(keys);
  if (!machine.second) {
    if (showMessage) showMessage(kAdapterMissingMessage);
    return 0;
  }
  if (!machine.first) return 0;
  const auto cipher = DecodeBlocks(text);
  if (!cipher) return 0;
  // Each block gives its bytes up to the zero fill; the bytes of all blocks
  // are decoded together, so a character split across two blocks survives.
  std::string clear;
  for (size_t at = 0; at < cipher->size(); at += 8) {
    detail::DesBlock block{};
    std::copy_n(cipher->begin() + static_cast<std::ptrdiff_t>(at), block.size(), block.begin());
    block = detail::DesEcb(block, *machine.second, detail::DesMode::Decrypt);
    block = detail::DesEcb(block, *machine.first, detail::DesMode::Decrypt);
    for (const uint8_t byte : block) {
      if (byte == 0) break;
      clear.push_back(static_cast<char>(byte));
    }
  }
  text = cbl::Utf8ToWide(clear);
  return 1;
}

}  // namespace state
