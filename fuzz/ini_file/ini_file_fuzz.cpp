// Feeds arbitrary text to the INI parser, as a damaged sevconf.ini or
// protocolconf.ini would, and checks that its readers agree: every listed
// key of every listed section can be read, and removing a key line keeps
// every section.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/ini/ini_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace ini = platform::ini;
  const std::string text(reinterpret_cast<const char*>(data), size);
  (void)ini::FindValue(text, "DRIVER", "INIT");
  (void)ini::FindValue(text, "", "");

  const std::vector<std::string> sections = ini::SectionNamesOf(text);
  for (size_t s = 0; s < sections.size() && s < 8; ++s) {
    const std::vector<std::string> keys = ini::KeysOf(text, sections[s]);
    for (const std::string& key : keys) {
      if (!ini::FindValue(text, sections[s], key)) __builtin_trap();
    }
    if (keys.empty()) continue;
    const auto without = ini::WithoutKey(text, sections[s], keys.front());
    if (!without || ini::SectionNamesOf(*without) != sections) __builtin_trap();
  }
  return 0;
}
