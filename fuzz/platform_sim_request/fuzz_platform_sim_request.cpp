// The simulator's request handling: arbitrary form body and common header
// on each API path, and arbitrary catalogue files.
#include <cstddef>
#include <cstdint>
#include <string>

#include "tools/platform-sim/http_handler.h"

namespace {

platform_sim::SimCatalog SmallCatalog() {
  platform_sim::SimCatalog catalog;
  catalog.users.push_back({"u", "pw", 1, false, "sid1"});
  platform_sim::SimBox box;
  box.boxId = 1;
  box.groups.push_back({2, "g", {{3, "p", 204, "5,2", 1, 1, "1.5", 1}}});
  catalog.lists.push_back({{box}});
  return catalog;
}

const char* const kPaths[] = {
    "/box-web/api/extraaction/serdata",
    "/box-data/api/hv-data/login",
    "/box-data/api/hv-data/boxs",
    "/box-data/api/hv-data/realgroups",
    "/box-data/api/hv-data/realcfgs",
    "/box-data/api/hv-data/realdata",
    "/sim/faults",
    "/sim/value",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
  // The input is "<common header>\n<body>".
  const size_t newline = input.find('\n');
  platform_sim::SimRequest request;
  request.method = "POST";
  request.target = kPaths[data[0] % (sizeof kPaths / sizeof kPaths[0])];
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"common", input.substr(0, newline)}};
  request.body = newline == std::string::npos ? "" : input.substr(newline + 1);

  static platform_sim::SimState state(SmallCatalog());
  static platform_sim::HttpHandler handler(state);
  handler.handle(request);
  state.clearFaults();
  state.clearRequests();

  platform_sim::SimCatalog catalog;
  std::string error;
  platform_sim::ParseSimCatalog(input, catalog, error);
  return 0;
}
