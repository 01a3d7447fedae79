// Feeds arbitrary text to the INI parser, as a damaged sevconf.ini would.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/ini/ini_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  (void)platform::ini::FindValue(text, "DRIVER", "INIT");
  (void)platform::ini::FindValue(text, "", "");
  return 0;
}
