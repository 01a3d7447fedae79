// Every reader of the platform's replies over the same arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "cloud/reply_parsers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  cloud::ParseServerListReply(bytes);
  std::wstring sid;
  int32_t utype = 0;
  cloud::ParseLoginReply(bytes, sid, utype);
  BoxInfoList catalogue;
  cloud::ParseBoxesReply(bytes, catalogue);
  BoxInfo box;
  cloud::ParseGroupsReply(bytes, box);
  MPGroupInfo group;
  int counted = 0;
  cloud::ParseConfigPage(bytes, group, counted);
  // Values land on the points the configuration page just created.
  cloud::ParseValuePage(bytes, group, counted);
  return 0;
}
