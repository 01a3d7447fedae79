/*
 * Checks how machine keys are made from a processor signature and an adapter address. The fake key
 * source feeds chosen values to ReadMachineKeys, and FirstAdapter gets hand-made adapter lists.
 * Two tests ask the real system source, one of them inside a private network namespace so that the
 * adapters it sees are known.
 */
#include "state/machine_keys.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>

#include <string>
#include <thread>
#include <vector>

#include "fake_machine_keys.h"

extern char** environ;

namespace {

using state::HardwareAddress;
using state::detail::Adapter;

// Renders a key as its eight characters, or "(none)" when it is absent, so both cases compare as
// text.
std::string Text(const std::optional<state::DesKey>& key) {
  return key ? std::string(key->begin(), key->end()) : std::string("(none)");
}

TEST(MachineKeys, KeysAreTheLastEightHexDigits) {
  const state_test::FakeMachineKeys keys(0x000906EA, HardwareAddress{0xA4, 0xbb, 0x6d, 0x0c, 0x1e, 0xf2});
  const state::MachineKeys machine = state::ReadMachineKeys(keys);
  // The signature is printed whole as eight upper-case digits, but only the address's last four
  // bytes count: 6d 0c 1e f2 gives "6D0C1EF2".
  EXPECT_EQ(Text(machine.first), "000906EA");
  EXPECT_EQ(Text(machine.second), "6D0C1EF2");

  // A zero signature yields no key, the same as a missing one.
  EXPECT_EQ(Text(state::ReadMachineKeys(state_test::FakeMachineKeys(0, std::nullopt)).first), "(none)");
  EXPECT_EQ(Text(state::ReadMachineKeys(state_test::FakeMachineKeys(std::nullopt, std::nullopt)).second), "(none)");
}

TEST(MachineKeys, FirstAdapterSkipsLoopbackEmptyAndRandomAddresses) {
  const std::vector<uint8_t> card = {0x00, 0x1B, 0x21, 0x0A, 0x0B, 0x0C};
  const std::vector<uint8_t> virt = {0xC2, 0x8B, 0xBD, 0xA2, 0x73, 0xB8};
  const HardwareAddress cardAddress{0x00, 0x1B, 0x21, 0x0A, 0x0B, 0x0C};
  const HardwareAddress virtAddress{0xC2, 0x8B, 0xBD, 0xA2, 0x73, 0xB8};
  struct Case {
    const char* what;
    std::vector<Adapter> adapters;
    std::optional<HardwareAddress> expected;
  };
  // Going by these cases, an adapter is skipped when flagged loopback (third field) or when its
  // address is empty, all zero or shorter than six bytes. A longer address is cut to its first six
  // bytes. One flagged random (fourth field) is passed over while an ordinary one exists, and the
  // first random one is taken only when none is left.
  const std::vector<Case> cases = {
      {"nothing", {}, std::nullopt},
      {"loopback only", {{"lo", {0, 0, 0, 0, 0, 0}, true, false}}, std::nullopt},
      {"card after loopback", {{"lo", {0, 0, 0, 0, 0, 0}, true, false}, {"eth0", card, false, false}}, cardAddress},
      {"zero and short addresses skipped",
       {{"tun0", {}, false, false},
        {"x", {0, 0, 0, 0, 0, 0}, false, false},
        {"y", {1, 2, 3}, false, false},
        {"eth0", card, false, false}},
       cardAddress},
      {"long address: its first six bytes",
       {{"ib0", {0x00, 0x1B, 0x21, 0x0A, 0x0B, 0x0C, 9, 9}, false, false}},
       cardAddress},
      {"random address listed first", {{"ifb0", virt, false, true}, {"eth0", card, false, false}}, cardAddress},
      {"only random addresses", {{"ifb0", virt, false, true}, {"ifb1", card, false, true}}, virtAddress},
  };
  for (const Case& c : cases) EXPECT_EQ(state::detail::FirstAdapter(c.adapters), c.expected) << c.what;
}

TEST(MachineKeys, ThisProcessorHasASignature) {
#if defined(__x86_64__) || defined(__i386__)
  const auto signature = state::SystemMachineKeySource().processorSignature();
  ASSERT_TRUE(signature.has_value());
  EXPECT_NE(*signature, 0u);
#else
  GTEST_SKIP() << "no CPUID on this processor";
#endif
}

// Runs a command found on PATH and waits for it. It answers the exit code, or -1 when the command
// could not start, was not reaped or ended by a signal.
int RunCommand(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The real adapter lookup in a network namespace of a thread of its own:
// first with no adapter but loopback, then with a veth pair whose ends get
// known indexes and addresses.
TEST(MachineKeys, SystemSourceInAFreshNetworkNamespace) {
  bool isolated = false;
  std::optional<HardwareAddress> before, after;
  int added = -1;
  std::thread worker([&] {
    // unshare moves only this worker thread into the new namespace and leaves the test's own
    // thread where it was. A failure, such as lacking privilege, leaves isolated false and the
    // test is skipped.
    if (unshare(CLONE_NEWNET) != 0) return;
    isolated = true;
    const state::SystemMachineKeySource system;
    before = system.adapterAddress();
    // Children inherit this thread's namespace.
    added = RunCommand({"ip", "link", "add", "name", "tw0", "index", "20", "address", "02:00:00:12:34:56", "type",
                        "veth", "peer", "name", "tw1", "index", "21", "address", "02:00:00:65:43:21"});
    if (added == 0) after = system.adapterAddress();
  });
  worker.join();
  if (!isolated) GTEST_SKIP() << "cannot make a network namespace here";
  EXPECT_EQ(before, std::nullopt);
  if (added != 0) GTEST_SKIP() << "cannot add a veth pair here";
  EXPECT_EQ(after, (HardwareAddress{0x02, 0x00, 0x00, 0x12, 0x34, 0x56}));
}

}  // namespace
