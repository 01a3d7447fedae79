// opcda's command line.
#pragma once

#include <string>
#include <vector>

namespace opcda {

struct Options {
  std::string server;  // ProgID; empty: the only registered server
  bool json = false;
  bool flat = false;  // browse: every item under the branch
  unsigned rateMs = 1000;
  long count = -1;  // watch: stop after this many changes; -1 never
  std::string command;
  std::vector<std::string> arguments;
};

// Parses argv; false with *error set on a usage error.
bool ParseOptions(int argc, char** argv, Options* options, std::string* error);

extern const char* const kUsage;

// Exit statuses.
enum ExitCode {
  kExitOk = 0,
  kExitUsage = 1,        // bad command line or a value that does not parse
  kExitNoServer = 2,     // no server registered, not running, or refused us
  kExitUnknownItem = 3,  // an item is not in the server's namespace
  kExitRefused = 4,      // the server refused a write
  kExitFailed = 5,       // any other failure
};

}  // namespace opcda
