// platform-sim: a stand-in for the cloud platform on 127.0.0.1, for tests,
// benchmarks and the demo. See README.md for the command line and the
// control API.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tools/platform-sim/http_handler.h"
#include "tools/platform-sim/push_hub.h"
#include "tools/platform-sim/sim_catalog.h"
#include "tools/platform-sim/sim_server.h"
#include "tools/platform-sim/sim_state.h"

namespace {

// Tagwell's default server address is http://127.0.0.1:18080, so the
// simulator started without options and Tagwell meet without editing.
constexpr long kDefaultPort = 18080;

// Prints the command-line summary to stderr; every rejected or missing argument leads here before
// the process exits with status 2.
void Usage() {
  std::fprintf(stderr,
               "usage: platform-sim --catalog FILE [--port N] [--threads N]\n"
               "                    [--push-interval-ms T] [--push-points K]\n"
               "  Serves the platform API and its push endpoint on 127.0.0.1:N (default\n"
               "  18080, Tagwell's default address; 0: the system chooses) and prints\n"
               "  \"port <N>\" as its first line. Value\n"
               "  pushes of K points (default 5) go out every T ms (default 1000; 0: none).\n");
}

// Accepts only a whole decimal string inside [low, high]: "" fails because strtol stops at the
// start, "80x" fails because end points at 'x', and "70000" for the port fails the range check.
// `value` is overwritten even when the text is rejected.
bool ParseNumber(const char* text, long low, long high, long& value) {
  char* end = nullptr;
  value = std::strtol(text, &end, 10);
  return end != text && *end == '\0' && value >= low && value <= high;
}

}  // namespace

// Parses the options, loads the catalog, then builds state, handler, server and push hub in that
// order before binding and serving.
int main(int argc, char** argv) {
  std::string catalogPath;
  long port = kDefaultPort;
  long threads = 2;
  long pushIntervalMs = 1000;
  long pushPoints = 5;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // An option given as the last argument with no value falls through to the final else and is
    // rejected like an unknown option.
    const bool hasValue = i + 1 < argc;
    if (arg == "--catalog" && hasValue) {
      catalogPath = argv[++i];
    } else if (arg == "--port" && hasValue) {
      // The comma expression prints the usage and then returns 2.
      if (!ParseNumber(argv[++i], 0, 65535, port)) return Usage(), 2;
    } else if (arg == "--threads" && hasValue) {
      if (!ParseNumber(argv[++i], 1, 64, threads)) return Usage(), 2;
    } else if (arg == "--push-interval-ms" && hasValue) {
      if (!ParseNumber(argv[++i], 0, 3600000, pushIntervalMs)) return Usage(), 2;
    } else if (arg == "--push-points" && hasValue) {
      if (!ParseNumber(argv[++i], 1, 10000, pushPoints)) return Usage(), 2;
    } else {
      Usage();
      return 2;
    }
  }
  // --catalog is the only required option.
  if (catalogPath.empty()) {
    Usage();
    return 2;
  }

  platform_sim::SimCatalog catalog;
  std::string error;
  // A catalog that cannot be loaded exits with 1, which separates it from the usage errors that
  // exit with 2.
  if (!platform_sim::LoadSimCatalog(catalogPath, catalog, error)) {
    std::fprintf(stderr, "platform-sim: %s\n", error.c_str());
    return 1;
  }
  platform_sim::SimState state(std::move(catalog));
  platform_sim::HttpHandler handler(state);
  platform_sim::SimServer server(handler);
  // Declared before the hub, which keeps a pointer to it, so it is destroyed after the hub.
  platform_sim::SimStatePushCatalogue pushCatalogue(state);
  platform_sim::PushOptions pushOptions;
  pushOptions.valueIntervalMs = static_cast<int>(pushIntervalMs);
  pushOptions.valuePoints = static_cast<int>(pushPoints);
  // Attached before listen() so that the push upgrade handler and its control routes exist before
  // any request arrives.
  const auto pushHub = platform_sim::AttachPushHub(server, handler, pushOptions, &pushCatalogue);
  // A result of 0 means binding failed. With --port 0 the returned value is the port the system
  // actually chose.
  const uint16_t bound = server.listen(static_cast<uint16_t>(port), error);
  if (bound == 0) {
    std::fprintf(stderr, "platform-sim: %s\n", error.c_str());
    return 1;
  }
  // The port line is flushed at once so that a process reading stdout gets it before serving
  // begins.
  std::printf("port %u\n", static_cast<unsigned>(bound));
  std::fflush(stdout);
  // run() receives one less than --threads, so the default of 2 passes 1.
  server.run(static_cast<int>(threads) - 1);
  return 0;
}
