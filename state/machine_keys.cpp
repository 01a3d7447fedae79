/*
 * Derives the two machine keys from the processor signature word and a network adapter's hardware
 * address, both read through a MachineKeySource. ReadMachineKeys prints each value as fixed-width
 * uppercase hexadecimal and keeps the last eight characters as the key bytes. Either key stays
 * empty when its source gives nothing. The system source reads CPUID directly and lists the
 * interfaces with getifaddrs, marking loopback and kernel-randomised addresses, then leaves the
 * choice to detail::FirstAdapter.
 */
#include "state/machine_keys.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/socket.h>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <utility>

namespace state {
namespace {

// The last 8 characters of `hex` as the bytes of a DES key.
DesKey KeyOfLastEight(const char* hex, size_t length) {
  DesKey key{};
  // Needs a length of at least 8; the callers pass the full printed width, 8 or 12.
  std::copy(hex + length - key.size(), hex + length, key.begin());
  return key;
}

// The kernel reports how an interface got its address; 1 is "random".
bool HasRandomAddress(const std::string& name) {
  std::ifstream file("/sys/class/net/" + name + "/addr_assign_type");
  int type = -1;
  // A missing or unreadable file counts as not random, so such an interface is taken as keeping
  // its address.
  return static_cast<bool>(file >> type) && type == 1;
}

}  // namespace

namespace detail {

std::optional<HardwareAddress> FirstAdapter(const std::vector<Adapter>& adapters) {
  std::optional<HardwareAddress> firstRandom;
  for (const Adapter& adapter : adapters) {
    if (adapter.loopback || adapter.address.size() < 6) continue;
    if (std::all_of(adapter.address.begin(), adapter.address.begin() + 6, [](uint8_t b) { return b == 0; })) continue;
    HardwareAddress address{};
    std::copy_n(adapter.address.begin(), address.size(), address.begin());
    // A lasting address returns at once, so it wins even over random ones listed before it.
    if (!adapter.randomAddress) return address;
    if (!firstRandom) firstRandom = address;
  }
  // Without any candidate adapter this is empty, and the second key is then missing.
  return firstRandom;
}

}  // namespace detail

std::optional<uint32_t> SystemMachineKeySource::processorSignature() const {
#if defined(__x86_64__) || defined(__i386__)
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  // Zero means leaf 1 cannot be queried, which is reported as no signature.
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return std::nullopt;
  return eax;
#else
  return std::nullopt;
#endif
}

std::optional<HardwareAddress> SystemMachineKeySource::adapterAddress() const {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::nullopt;
  std::vector<detail::Adapter> adapters;
  // Each interface appears once with the packet family, in index order.
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_PACKET || entry->ifa_name == nullptr) continue;
    const auto* link = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
    // Clamped to the size of sll_addr, so a larger reported length cannot read past the array.
    const size_t length = std::min<size_t>(link->sll_halen, sizeof link->sll_addr);
    detail::Adapter adapter;
    adapter.name = entry->ifa_name;
    adapter.address.assign(link->sll_addr, link->sll_addr + length);
    adapter.loopback = (entry->ifa_flags & IFF_LOOPBACK) != 0;
    adapter.randomAddress = HasRandomAddress(adapter.name);
    adapters.push_back(std::move(adapter));
  }
  // Freed only after every entry has been copied into adapters.
  freeifaddrs(list);
  return detail::FirstAdapter(adapters);
}

MachineKeys ReadMachineKeys(const MachineKeySource& source) {
  MachineKeys keys;
  // The signature word is the second half of "%08X%08X" of EDX and EAX.
  if (const auto signature = source.processorSignature(); signature && *signature != 0) {
    char hex[9];
    std::snprintf(hex, sizeof hex, "%08X", static_cast<unsigned>(*signature));
    keys.first = KeyOfLastEight(hex, 8);
  }
  if (const auto address = source.adapterAddress()) {
    const HardwareAddress& a = *address;
    char hex[13];
    std::snprintf(hex, sizeof hex, "%02X%02X%02X%02X%02X%02X", a[0], a[1], a[2], a[3], a[4], a[5]);
    // For the address 00:1A:2B:3C:4D:5E the text is 001A2B3C4D5E, and the key is the ASCII bytes
    // of 2B3C4D5E, that is, address bytes 3 to 6.
    keys.second = KeyOfLastEight(hex, 12);
  }
  return keys;
}

}  // namespace state
