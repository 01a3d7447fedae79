#include "state/password_scramble.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_machine_keys.h"

namespace {

using state::PasswordScramble;
using state::PasswordUnscramble;
using state_test::FakeMachineKeys;

std::wstring Scrambled(const std::wstring& password, const FakeMachineKeys& keys) {
  std::wstring text = password;
  EXPECT_EQ(PasswordScramble(text, keys), 1);
  return text;
}

std::wstring Unscrambled(const std::wstring& text, const FakeMachineKeys& keys) {
  std::wstring clear = text;
  EXPECT_EQ(PasswordUnscramble(clear, keys, nullptr), 1);
  return clear;
}

// The worked example of the DES standard's validation literature.
TEST(Des, KnownAnswer) {
  const state::DesKey key{0x13, 0x34, 0x57, 0x79, 0x9B, 0xBC, 0xDF, 0xF1};
  const state::detail::DesBlock plain{0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
  const state::detail::DesBlock cipher{0x85, 0xE8, 0x13, 0x54, 0x0F, 0x0A, 0xB4, 0x05};
  EXPECT_EQ(state::detail::DesEcb(plain, key, state::detail::DesMode::Encrypt), cipher);
  EXPECT_EQ(state::detail::DesEcb(cipher, key, state::detail::DesMode::Decrypt), plain);
}

// Expected texts computed with the openssl command line (DES-ECB under
// "00A20F12", then under "00123456", no padding).
TEST(PasswordScramble, KnownTextsAndLengths) {
  const FakeMachineKeys keys;
  struct Case {
    std::wstring password;
    std::wstring scrambled;
  };
  const std::vector<Case> cases = {
      {L"", L""},
      {L"password", L"25F047D17A20B577"},                   // 8 characters: one block, 16 digits
      {L"password1", L"25F047D17A20B5775E9D80162B31EFDE"},  // 9 characters: two blocks, 32 digits
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Scrambled(c.password, keys), c.scrambled) << "password " << c.password.size();
    EXPECT_EQ(Unscrambled(c.scrambled, keys), c.password);
  }
  EXPECT_EQ(Unscrambled(L"25f047d17a20b577", keys), L"password");  // lower-case digits read too
}

TEST(PasswordScramble, RoundTripsAwkwardPasswords) {
  const FakeMachineKeys keys;
  // "secret15" encrypts to a block holding a zero byte; the euro sign's three
  // bytes are split across two blocks; the rest fill blocks exactly or not.
  const std::wstring zeroBlock = Scrambled(L"secret15", keys);
  ASSERT_EQ(zeroBlock, L"CDDA001BB7E2D689");
  const std::vector<std::wstring> passwords = {L"secret15", L"abcdefg€", L"16 characters!!!", L"密码 p@ss 🔑", L"a"};
  for (const std::wstring& password : passwords) {
    const std::wstring text = Scrambled(password, keys);
    EXPECT_EQ(text.find_first_not_of(L"0123456789ABCDEF"), std::wstring::npos);
    EXPECT_EQ(Unscrambled(text, keys), password);
  }
}

TEST(PasswordScramble, OtherMachineKeysGiveAnotherPassword) {
  const FakeMachineKeys here;
  const std::wstring text = Scrambled(L"password", here);
  // Digits whose characters differ only in the lowest bit ("6" and "7")
  // make the same DES key, since that bit is parity; "6" and "8" do not.
  FakeMachineKeys sameKey = here;
  sameKey.address = state::HardwareAddress{0x02, 0xFC, 0x00, 0x12, 0x34, 0x57};
  EXPECT_EQ(Unscrambled(text, sameKey), L"password");
  FakeMachineKeys otherCard = here;
  otherCard.address = state::HardwareAddress{0x02, 0xFC, 0x00, 0x12, 0x34, 0x58};
  FakeMachineKeys otherProcessor = here;
  otherProcessor.signature = 0x00A20F10;
  EXPECT_NE(Unscrambled(text, otherCard), L"password");
  EXPECT_NE(Unscrambled(text, otherProcessor), L"password");
}

TEST(PasswordScramble, MissingKeysFailAndLeaveTheText) {
  std::vector<std::wstring> shown;
  const state::MessageHook hook = [&](const std::wstring& text) { shown.push_back(text); };
  const FakeMachineKeys noAdapter(0x00A20F12, std::nullopt);
  const FakeMachineKeys zeroSignature(0, state::HardwareAddress{2, 0, 0, 0, 0, 1});
  const FakeMachineKeys noSignature(std::nullopt, state::HardwareAddress{2, 0, 0, 0, 0, 1});

  for (const FakeMachineKeys* keys : {&noAdapter, &zeroSignature, &noSignature}) {
    std::wstring password = L"password";
    EXPECT_EQ(PasswordScramble(password, *keys), 0);
    EXPECT_EQ(password, L"password");
    std::wstring text = L"25F047D17A20B577";
    EXPECT_EQ(PasswordUnscramble(text, *keys, hook), 0);
    EXPECT_EQ(text, L"25F047D17A20B577");
  }
  // Only the missing adapter is told to the user.
  EXPECT_EQ(shown, std::vector<std::wstring>{L"获取网卡MAC地址 失败"});
}

TEST(PasswordScramble, MalformedTextsAreRefused) {
  const FakeMachineKeys keys;
  const std::vector<std::wstring> texts = {
      L"25F047D17A20B57",                                   // half a byte short
      L"25F047D17A20B5",                                    // not a whole block
      L"25F047D17A20B57G",                                  // not hexadecimal
      L"25F047D1 A20B577",                                  // a space
      std::wstring(state::kMaxScrambledLength + 16, L'A'),  // longer than any password
  };
  for (const std::wstring& text : texts) {
    std::wstring copy = text;
    EXPECT_EQ(PasswordUnscramble(copy, keys, nullptr), 0) << copy.size();
    EXPECT_EQ(copy, text);
  }
}

}  // namespace
