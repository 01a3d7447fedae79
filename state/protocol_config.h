// The protocol list in protocolconf.ini beside the executable: one entry
// per section, from its "NAME" and "DRIVER" keys.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace state {

// Longer NAME and DRIVER values are cut to this many characters.
constexpr size_t kMaxProtocolFieldLength = 63;

struct ProtocolEntry {
  std::wstring name;
  std::wstring driver;
};

// Appends one entry per section of `folder`/protocolconf.ini, in section
// order. Each section's keys are visited from the first: a key's value is
// read, the key is removed, and the next key is then the first, until a key
// with an empty value (it stays where it is) or the last key. The visited
// keys are then written back in the order visited, so the file keeps every
// key and value, the visited ones now at the end of their section. A
// section without keys, or whose keys cannot be removed (a read-only file
// or folder), is read all the same and leaves the file as it was. A missing
// file gives no entries.
void LoadProtocol(const std::string& folder, std::vector<ProtocolEntry>& list);

}  // namespace state
