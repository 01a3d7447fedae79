// Remembered passwords are never stored in clear: PasswordScramble encrypts
// the password's UTF-8 bytes, in blocks of 8 (the last one padded with zero
// bytes), with DES under the first machine key and again under the second,
// and writes each block as 16 uppercase hexadecimal digits.
// PasswordUnscramble reverses it. A text scrambled on another computer
// unscrambles to a different password there.
//
// Thread-safe; the keys are read from the source on every call.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "state/machine_keys.h"

namespace state {

// Shows a message to the user; the login window supplies it (a message box
// with the program's name as title). May be empty: nothing is shown then.
using MessageHook = std::function<void(const std::wstring& text)>;

// What the user is told when the network adapter's address cannot be read.
inline constexpr wchar_t kAdapterMissingMessage[] = L"获取网卡MAC地址 失败";

// The longest scrambled text PasswordUnscramble accepts: a 63-character
// password of 4-byte characters.
constexpr size_t kMaxScrambledLength = 512;

// Replaces `password` (up to its first zero character) by its scrambled
// text and returns 1; an empty password gives an empty text. Returns 0 and
// leaves `password` alone when either key is not available.
int PasswordScramble(std::wstring& password, const MachineKeySource& keys);

// Replaces the scrambled `text` by the clear password and returns 1. Returns
// 0 and leaves `text` alone when a key is not available (without a network
// adapter `showMessage` is called with kAdapterMissingMessage first), or when
// `text` is not whole 16-digit hexadecimal blocks of at most
// kMaxScrambledLength digits.
int PasswordUnscramble(std::wstring& text, const MachineKeySource& keys, const MessageHook& showMessage);

namespace detail {

using DesBlock = std::array<uint8_t, 8>;
enum class DesMode { Encrypt, Decrypt };

// One block of DES (FIPS 46-3, electronic codebook) under `key`.
DesBlock DesEcb(const DesBlock& input, const DesKey& key, DesMode mode);

}  // namespace detail
}  // namespace state
