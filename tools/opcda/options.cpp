/*
 * Parses opcda's command line into Options in a single pass: flags may appear anywhere, the first
 * plain word is the command and later words are its arguments. After the pass, each command's
 * argument count is checked. Every problem is reported by writing *error, and that same string
 * decides success at the end. kUsage is the help text main prints for help and after usage errors.
 */
#include "options.h"

#include <cctype>
#include <charconv>
#include <cstring>

namespace opcda {

const char* const kUsage =
    "usage: opcda [--server PROGID] [--json] COMMAND [ARGUMENTS]\n"
    "\n"
    "commands:\n"
    "  status                      the server's vendor, state, time and tag count\n"
    "  browse [BRANCH] [--flat]    branches and items under BRANCH (or every item with --flat)\n"
    "  read ITEM...                value, quality and time stamp of each item\n"
    "  write ITEM VALUE            writes VALUE, parsed into the item's own type\n"
    "  watch ITEM... [--rate MS] [--count N]\n"
    "                              prints each change (at most once per MS, default 1000)\n"
    "                              until interrupted or N changes were printed, and a\n"
    "                              \"namespace changed:\" line when items are added (+),\n"
    "                              removed (-) or renamed (old->new) on the server\n"
    "\n"
    "options:\n"
    "  --server PROGID   the server's ProgID (default: the only registered server)\n"
    "  --json            JSON output for scripts (watch: one object per line)\n"
    "\n"
    "exit status: 0 success, 1 usage error, 2 server missing or unreachable,\n"
    "3 unknown item, 4 write refused, 5 other failure\n";

namespace {

// from_chars must consume the whole text and the value must lie in [low, high]: for --rate "250"
// passes, "250ms" stops at 'm' and fails, "0" is below 1, and an overflow gives an error code and
// fails.
template <typename T>
bool ParseNumber(const char* text, T low, T high, T* out) {
  T value;
  auto r = std::from_chars(text, text + std::strlen(text), value);
  if (r.ec != std::errc() || *r.ptr != 0 || value < low || value > high) return false;
  *out = value;
  return true;
}

}  // namespace

bool ParseOptions(int argc, char** argv, Options* options, std::string* error) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Consumes the next argv entry as this flag's value; at the end of argv it sets the error and
    // returns null.
    auto value = [&](const char* name) -> const char* {
      if (i + 1 >= argc) {
        *error = std::string(name) + " needs a value";
        return nullptr;
      }
      return argv[++i];
    };
    if (arg == "--server") {
      const char* v = value("--server");
      if (v == nullptr) return false;
      options->server = v;
    } else if (arg == "--json") {
      options->json = true;
    } else if (arg == "--flat") {
      options->flat = true;
    } else if (arg == "--rate") {
      const char* v = value("--rate");
      if (v == nullptr) return false;
      if (!ParseNumber<unsigned>(v, 1, 3600000, &options->rateMs)) {
        *error = "--rate needs milliseconds from 1 to 3600000";
        return false;
      }
    } else if (arg == "--count") {
      const char* v = value("--count");
      if (v == nullptr) return false;
      if (!ParseNumber<long>(v, 1, 1000000000, &options->count)) {
        *error = "--count needs a positive number";
        return false;
      }
    } else if (arg == "--help" || arg == "-h") {
      // --help or -h anywhere ends parsing at once and skips the argument checks.
      options->command = "help";
      return true;
    } else if (arg.size() > 1 && arg[0] == '-' && arg != "-") {
      // A negative number is a value to write, not an option.
      if (!(options->command == "write" && (std::isdigit(static_cast<unsigned char>(arg[1])) || arg[1] == '.'))) {
        *error = "unknown option " + arg;
        return false;
      }
      // "-5" or "-.5" counts as a value only once the command is already write; anywhere else it
      // is an unknown option. A lone "-" falls through as a plain word.
      options->arguments.push_back(arg);
    } else if (options->command.empty()) {
      options->command = arg;
    } else {
      options->arguments.push_back(arg);
    }
  }
  if (options->command.empty()) {
    *error = "no command given";
    return false;
  }
  const std::string& c = options->command;
  size_t n = options->arguments.size();
  if (c == "status" && n != 0) {
    *error = "status takes no arguments";
  } else if (c == "browse" && n > 1) {
    *error = "browse takes at most one branch";
  } else if ((c == "read" || c == "watch") && n == 0) {
    *error = c + " needs at least one item";
  } else if (c == "write" && n != 2) {
    *error = "write needs an item and a value";
  } else if (c != "status" && c != "browse" && c != "read" && c != "write" && c != "watch") {
    *error = "unknown command " + c;
  }
  // Success means *error stayed empty, so the caller must pass an empty string.
  return error->empty();
}

}  // namespace opcda
