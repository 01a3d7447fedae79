// The text readers of outside input: UTF-8 decoding, the URL splitter, the
// digit count and the value conversion. The first 8 bytes choose the data
// type code and fraction digits; the rest is the text.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "cloud/http_url.h"
#include "cloud/reply_parsers.h"
#include "cloud/text_codec.h"
#include "cloud/value_text.h"

namespace {
constexpr int32_t kCodes[] = {100, 101, 102, 103, 104, 105, 200, 201, 202, 203,  204,
                              205, 206, 400, 401, 402, 403, 404, 405, 406, 1000, 7};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8) return 0;
  uint32_t selector;
  int32_t fracDigits;
  std::memcpy(&selector, data, 4);
  std::memcpy(&fracDigits, data + 4, 4);
  const std::string bytes(reinterpret_cast<const char*>(data + 8), size - 8);
  const std::wstring text = cloud::FromUtf8(bytes);
  if (cloud::ToUtf8(text).size() > 4 * text.size()) __builtin_trap();  // at most 4 bytes per decoded character

  uint8_t raw[8] = {};
  const int32_t dataId = kCodes[selector % (sizeof kCodes / sizeof kCodes[0])];
  cloud::ConvertValueText(text, 0, fracDigits, dataId, raw);

  std::wstring host;
  std::wstring path;
  int port = 0;
  if (cloud::SplitHttpUrl(text, host, port, path) && (port < 1 || port > 65535)) __builtin_trap();

  int32_t intDigits = 0;
  int32_t frac = 0;
  cloud::ParseDigitCount(text, intDigits, frac);
  return 0;
}
