// tether: the command-line face of libtether.
//   tether version HOST:PORT
//   tether cmd HOST:PORT TEXT
//   tether push HOST:PORT LOCAL REMOTE
//   tether pull HOST:PORT REMOTE LOCAL
//   tether scan [--port P] [--sweep START]
// Options: --hid VID:PID (in place of HOST:PORT), --legacy, --relay
// SUBDOMAIN, --json, --timeout MS (cmd), --verbose, --help.
// Exit status: 0 success, 64 usage error, otherwise the library's code
// without its sign (for example 100 when the connection could not be remade).
#include <cjson/cJSON.h>
#include <log4cplus/initializer.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <list>
#include <string>
#include <thread>
#include <vector>

#include "tether/down_load_new.h"
#include "tether/down_load_old.h"
#include "tether/eth_scan_task.h"
#include "tools/tether/file_md5.h"
#include "tools/tether/host_log.h"
#include "tools/tether/progress_bar.h"

namespace {

// Printed to standard error for usage errors and to standard output for --help.
const char kUsage[] =
    "usage: tether [--relay SUBDOMAIN] [--json] [--timeout MS] [--verbose] COMMAND HOST:PORT ARGS\n"
    "       tether --hid VID:PID [--legacy] ... COMMAND ARGS\n"
    "       tether scan [--port P] [--sweep START] [--json]\n"
    "  version HOST:PORT                 the device's download protocol version\n"
    "  cmd HOST:PORT TEXT                run TEXT on the device and print its answer\n"
    "  push HOST:PORT LOCAL REMOTE       send a local file to the device (resumable)\n"
    "  pull HOST:PORT REMOTE LOCAL       fetch a file from the device\n"
    "  scan                              list the devices answering the discovery probe, one\n"
    "                                    address per line: UDP broadcast on every interface, or\n"
    "                                    with --sweep a TCP sweep of up to 70 addresses from START\n"
    "--hid VID:PID (hexadecimal ids) talks to the first USB HID device with these ids instead\n"
    "of HOST:PORT. --legacy speaks the legacy text protocol (devices whose version is V1.0):\n"
    "cmd adds the closing \\r, and pull sends REMOTE as a command unless it is \"-\", then\n"
    "receives the file the device sends.\n"
    "Exit status: 0 done, 64 usage error, otherwise the library's result code without its sign.\n";

// Returns 64, the usage-error exit status, so callers can write return Usage(...).
int Usage(const char* problem) {
  if (problem != nullptr) fprintf(stderr, "tether: %s\n", problem);
  fputs(kUsage, stderr);
  return 64;
}

constexpr uint16_t kDefaultScanPort = 10001;

// words collects the non-option arguments in order: the command, then HOST:PORT (an empty
// placeholder under --hid), then the command's arguments.
struct Options {
  std::string relay;
  bool legacy = false;
  bool hid = false;
  uint16_t vendorId = 0;
  uint16_t productId = 0;
  uint16_t scanPort = kDefaultScanPort;
  std::string sweepStart;
  bool json = false;
  bool verbose = false;
  int timeoutMs = 3000;
  std::vector<std::string> words;
};

bool SplitAddress(const std::string& text, std::string& host, uint16_t& port) {
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  host = text.substr(0, colon);
  const std::string digits = text.substr(colon + 1);
  // At most five digits are passed to strtol, so it cannot overflow; "0" and values such as
  // "70000" fail the range check that follows.
  if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos) return false;
  const long value = std::strtol(digits.c_str(), nullptr, 10);
  if (value <= 0 || value > 65535) return false;
  port = static_cast<uint16_t>(value);
  return true;
}

// "VID:PID" in hexadecimal, each 1 to 4 digits.
bool SplitIds(const std::string& text, uint16_t& vendorId, uint16_t& productId) {
  // The first colon splits, so "ab:12" gives 0xab and 0x12; a second colon leaves ':' in the
  // product part, which then fails the digit check.
  const size_t colon = text.find(':');
  if (colon == std::string::npos) return false;
  const auto hex = [](const std::string& part, uint16_t& value) {
    if (part.empty() || part.size() > 4 || part.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
      return false;
    // Four hex digits at most, so the value always fits in uint16_t.
    value = static_cast<uint16_t>(std::strtoul(part.c_str(), nullptr, 16));
    return true;
  };
  return hex(text.substr(0, colon), vendorId) && hex(text.substr(colon + 1), productId);
}

// Shows the session's progress on standard error while `work` runs, when that is a terminal.
int WithProgress(CDownLoadNew& session, bool show, const std::function<int()>& work) {
  // Atomic because the painter thread polls it while work() runs on this thread.
  std::atomic<bool> done{false};
  std::thread painter;
  if (show) {
    // Captures locals by reference; it is joined before WithProgress returns, so they stay valid
    // for its whole life.
    painter = std::thread([&] {
      while (!done.load()) {
        const unsigned total = session.getUploadFileSize();
        const unsigned moved = session.getTransferLength();
        // A total of -1 or 0 is taken as size not known yet, and no bar is drawn.
        if (total != static_cast<unsigned>(-1) && total != 0) {
          fprintf(stderr, "\r%s", tethertool::RenderProgress(moved, total).c_str());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
  }
  const int result = work();
  done.store(true);
  if (painter.joinable()) {
    painter.join();
    // On success a final full bar is drawn, since the last sample may have lagged; on failure only
    // a newline ends the partial line.
    const unsigned total = session.getUploadFileSize();
    if (result == 0)
      fprintf(stderr, "\r%s\n", tethertool::RenderProgress(total, total).c_str());
    else
      fputc('\n', stderr);
  }
  return result;
}

// With --json, one JSON object per line on standard output; otherwise the text goes to standard
// output on success and the error message to standard error on failure.
void Report(const Options& options, const std::string& command, int code, const std::string& text,
            const std::string& error) {
  if (options.json) {
    cJSON* root = cJSON_CreateObject();
    cJSON_AddStringToObject(root, "command", command.c_str());
    cJSON_AddBoolToObject(root, "ok", code == 0);
    cJSON_AddNumberToObject(root, "code", code);
    // The key is "version" for the version command and "reply" for the rest, and is left out when
    // the text is empty.
    if (!text.empty()) cJSON_AddStringToObject(root, command == "version" ? "version" : "reply", text.c_str());
    if (code != 0) cJSON_AddStringToObject(root, "error", error.c_str());
    char* printed = cJSON_PrintUnformatted(root);
    puts(printed);
    cJSON_free(printed);
    cJSON_Delete(root);
    return;
  }
  if (code == 0) {
    if (!text.empty()) puts(text.c_str());
  } else {
    fprintf(stderr, "tether: %s failed with code %d%s%s\n", command.c_str(), code, error.empty() ? "" : ": ",
            error.c_str());
  }
}

// The sign is dropped; values above 255 would not fit an exit status and 64 would read as a usage
// error, so both become 1. E.g. -100 gives 100, -64 gives 1, -300 gives 1.
int ExitStatus(int code) {
  if (code == 0) return 0;
  const int status = code < 0 ? -code : code;
  return status > 255 || status == 64 ? 1 : status;
}

int Scan(const Options& options) {
  CEthScanTask scanner;
  std::list<std::string> found;
  // Without --sweep a UDP broadcast probe; with it a TCP sweep starting at the given address.
  const int code = options.sweepStart.empty()
                       ? scanner.udpScanZarnoDevice(options.scanPort, found)
                       : scanner.tcpScanZarnoDevice(options.sweepStart.c_str(), options.scanPort, found);
  if (code != 0) {
    Report(options, "scan", code, "", "the start address must be a dotted IPv4 address");
    return ExitStatus(code);
  }
  if (options.json) {
    cJSON* root = cJSON_CreateObject();
    cJSON_AddStringToObject(root, "command", "scan");
    cJSON_AddBoolToObject(root, "ok", true);
    cJSON* devices = cJSON_AddArrayToObject(root, "devices");
    for (const std::string& address : found) cJSON_AddItemToArray(devices, cJSON_CreateString(address.c_str()));
    char* printed = cJSON_PrintUnformatted(root);
    puts(printed);
    cJSON_free(printed);
    cJSON_Delete(root);
  } else {
    for (const std::string& address : found) puts(address.c_str());
  }
  return 0;
}

// Runs cmd, push or pull with the legacy protocol; under --hid the host is empty and the port 0.
int RunLegacy(const Options& options, const std::string& command, const std::string& host, uint16_t port) {
  CDownLoadOld session;
  int code = options.hid ? session.initCommDevice(COMM_DEVICE_HID_OLD, options.vendorId, options.productId, nullptr, 0)
                         : session.initCommDevice(COMM_DEVICE_ETH_OLD, 0, 0, host.c_str(), port);
  if (code != 0) {
    Report(options, command, code, "", options.hid ? "no device with these ids" : "cannot connect");
    return ExitStatus(code);
  }
  std::string text;
  if (command == "cmd") {
    std::vector<char> reply(2048, '\0');
    // The legacy protocol needs the closing \r; the zero-filled buffer ends a shorter answer with
    // a NUL so it reads as a C string.
    code = session.executeCmd((options.words[2] + "\r").c_str(), reply.data(), reply.size(), options.timeoutMs, 1);
    if (code == 0) text = reply.data();
  } else if (command == "push") {
    code = session.downloadFile(options.words[2].c_str(), options.words[3].c_str());
  } else {
    const std::string request = options.words[2] + "\r";
    // REMOTE "-" sends no request and just receives whatever file the device sends.
    if (options.words[2] != "-") {
      session.sendData(reinterpret_cast<const uint8_t*>(request.data()), request.size(), options.timeoutMs);
    }
    code = session.uploadFile(options.words[3].c_str());
  }
  Report(options, command, code, text, session.lastReply());
  session.closeCommDevice();
  return ExitStatus(code);
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  // Options and positional words may come in any order; any word not starting with "--" (and not
  // "-h") is positional.
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    if (word == "--help" || word == "-h") {
      fputs(kUsage, stdout);
      return 0;
    } else if (word == "--json") {
      options.json = true;
    } else if (word == "--verbose") {
      options.verbose = true;
    } else if (word == "--legacy") {
      options.legacy = true;
    } else if (word == "--relay" || word == "--timeout" || word == "--hid" || word == "--port" || word == "--sweep") {
      // Every option taking a value consumes the next argument.
      if (i + 1 >= argc) return Usage(("missing value after " + word).c_str());
      const std::string value = argv[++i];
      if (word == "--relay") {
        options.relay = value;
      } else if (word == "--hid") {
        options.hid = true;
        if (!SplitIds(value, options.vendorId, options.productId)) return Usage("--hid VID:PID expected");
      } else if (word == "--port") {
        std::string unused;
        uint16_t port = 0;
        // A dummy host is put in front so --port gets the same digit and 1 to 65535 checks as
        // HOST:PORT.
        if (!SplitAddress("x:" + value, unused, port)) return Usage("--port expects 1 to 65535");
        options.scanPort = port;
      } else if (word == "--sweep") {
        options.sweepStart = value;
      } else {
        // atoi gives 0 for non-numeric text.
        options.timeoutMs = std::atoi(value.c_str());
      }
    } else if (word.rfind("--", 0) == 0) {
      return Usage(("unknown option " + word).c_str());
    } else {
      options.words.push_back(word);
    }
  }
  if (options.words.empty()) return Usage(nullptr);
  const std::string command = options.words[0];
  if (command == "scan") {
    if (options.words.size() != 1) return Usage("scan takes no arguments");
    // Logging is set up only after the arguments have been checked, and the initializer lives
    // until the command returns.
    log4cplus::Initializer logInitializer;
    tethertool::ConfigureHostLog(options.verbose);
    return Scan(options);
  }
  // With --hid the HOST:PORT word is left out; the words after it shift to keep their places.
  if (options.hid) options.words.insert(options.words.begin() + 1, "");
  // The counts include the address word, which is empty under --hid: "--hid ab:12 cmd ls" leaves
  // words [cmd, "", ls], size 3, as cmd expects.
  const size_t wanted = command == "version" ? 2 : command == "cmd" ? 3 : 4;
  if ((command != "version" && command != "cmd" && command != "push" && command != "pull")) {
    return Usage(("unknown command " + command).c_str());
  }
  if (options.words.size() != wanted) return Usage(("wrong number of arguments for " + command).c_str());
  if (options.legacy && command == "version") return Usage("a legacy device has no version query");
  std::string host;
  uint16_t port = 0;
  // Under --hid no address is parsed; host stays empty and port 0.
  if (!options.hid && !SplitAddress(options.words[1], host, port)) return Usage("HOST:PORT expected");

  log4cplus::Initializer logInitializer;
  tethertool::ConfigureHostLog(options.verbose);
  if (options.legacy) return RunLegacy(options, command, host, port);
  CDownLoadNew session;
  // Relay mode and its subdomain are set before initCommDevice, which makes the connection.
  if (!options.relay.empty()) {
    session.setPenetrateMode(true);
    session.setSubdomain(options.relay.c_str());
  }
  int code = options.hid ? session.initCommDevice(COMM_DEVICE_HID_NEW, options.vendorId, options.productId, nullptr, 0)
                         : session.initCommDevice(COMM_DEVICE_ETH_NEW, 0, 0, host.c_str(), port);
  if (code != 0) {
    Report(options, command, code, "",
           options.hid                  ? "no device with these ids"
           : session.isPenetrateError() ? "relay refused the subdomain"
                                        : "cannot connect");
    return ExitStatus(code);
  }
  // No progress bar with --json or when standard error is not a terminal, so the output stays
  // parseable.
  const bool showProgress = !options.json && isatty(STDERR_FILENO);
  std::string text;
  if (command == "version") {
    code = session.getDownloadVer(text);
  } else if (command == "cmd") {
    // Zero-filled so a shorter answer reads as a NUL-terminated string.
    std::vector<char> reply(65536, '\0');
    code = session.executeCmd(options.words[2].c_str(), reply.data(), reply.size(), options.timeoutMs, 1);
    if (code == 0) text = reply.data();
  } else if (command == "push") {
    // Computed before the transfer; an unreadable file gives an empty digest, which passes nullptr
    // and pushes without a checksum.
    const std::string md5 = tethertool::FileMd5(options.words[2]);
    code = WithProgress(session, showProgress, [&] {
      return session.downloadFile(options.words[2].c_str(), options.words[3].c_str(),
                                  md5.empty() ? nullptr : md5.c_str());
    });
  } else {
    // pull takes REMOTE first, then LOCAL.
    code = WithProgress(session, showProgress,
                        [&] { return session.uploadFile(options.words[2].c_str(), options.words[3].c_str()); });
  }
  // The device's error reply becomes the error text, shown only when code is nonzero.
  Report(options, command, code, text, session.getErrorReply());
  session.closeCommDevice();
  return ExitStatus(code);
}
