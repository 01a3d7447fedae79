// Feeds arbitrary received bytes through the trimming and the three push
// message parsers, as the channels do with what the platform sends.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "channels/message_handlers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string text = channels::ReceivedText(bytes);
  channels::ParseCovMessage(text);
  channels::ParseAduMessage(text);
  channels::ParseBoxStatusMessage(text);
  return 0;
}
