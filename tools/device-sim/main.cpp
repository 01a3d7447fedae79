// device-sim: a stand-in device for libtether on 127.0.0.1. Prints
// "port N" first, then serves every connection on its own thread.
#include <arpa/inet.h>
#include <log4cplus/initializer.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <thread>

#include "libtether/tcpcomm/tcp_connect_ex.h"
#include "tools/device-sim/device_session.h"
#include "tools/device-sim/discovery_responder.h"
#include "tools/tether/host_log.h"

namespace {

const char kUsage[] =
    "usage: device-sim --root DIR [--port N] [--version TEXT] [--states S1,S2,...]\n"
    "                  [--relay SUBDOMAIN] [--drop-after BYTES] [--stall-after BYTES] [--heartbeat-ms N]\n"
    "                  [--discovery-port N]\n"
    "Serves the package protocol on 127.0.0.1 (port 0 picks a free one) and prints\n"
    "\"port N\". Device paths map into DIR. Commands: GetDownLoadVer, GetDownLoadState,\n"
    "\"echo TEXT\", \"sleep MS\" (with heartbeats), \"mute MS\", \"fail\"; others answer ok.\n"
    "--discovery-port also answers the discovery probe \"GetHostName\\r\" sent by UDP to that port\n"
    "on any interface (run it in a network namespace of its own).\n";

// Prints the problem, if any, then the usage text, both on stderr, and returns 64, which main
// passes on as the exit status.
int Usage(const char* problem) {
  if (problem != nullptr) fprintf(stderr, "device-sim: %s\n", problem);
  fputs(kUsage, stderr);
  return 64;
}

}  // namespace

int main(int argc, char** argv) {
  devicesim::DeviceOptions options;
  int port = 0;
  int discoveryPort = 0;
  // Every flag except --help takes exactly one value, so argv is consumed in flag/value pairs; a
  // flag at the end with nothing after it ends with the usage text.
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--help") {
      fputs(kUsage, stdout);
      return 0;
    }
    if (i + 1 >= argc) return Usage(("missing value after " + flag).c_str());
    const std::string value = argv[++i];
    if (flag == "--root") {
      options.root = value;
    } else if (flag == "--port") {
      // atoi reads text that is not a number as 0, which asks for a free port; the range check
      // runs only after the loop.
      port = std::atoi(value.c_str());
    } else if (flag == "--version") {
      options.version = value;
    } else if (flag == "--states") {
      // A repeated --states replaces the earlier list; "a,,b" gives three states with an empty one
      // in the middle.
      options.states.clear();
      std::stringstream list(value);
      for (std::string state; std::getline(list, state, ',');) options.states.push_back(state);
    } else if (flag == "--relay") {
      options.relaySubdomain = value;
    } else if (flag == "--drop-after") {
      options.dropAfterBytes = std::atoll(value.c_str());
    } else if (flag == "--stall-after") {
      options.stallAfterBytes = std::atoll(value.c_str());
    } else if (flag == "--discovery-port") {
      discoveryPort = std::atoi(value.c_str());
    } else if (flag == "--heartbeat-ms") {
      // Values below 1, including text that atoi reads as 0, become 1 ms.
      options.heartbeatMs = std::max(1, std::atoi(value.c_str()));
    } else {
      return Usage(("unknown option " + flag).c_str());
    }
  }
  if (options.root.empty()) return Usage("--root is required");
  if (port < 0 || port > 65535 || discoveryPort < 0 || discoveryPort > 65535) return Usage("bad port");
  // The UDP responder starts before the TCP listener, so if its bind fails the program exits with
  // 1 before any "port N" line is printed.
  if (discoveryPort != 0 && !devicesim::StartDiscoveryResponder(static_cast<uint16_t>(discoveryPort))) {
    fprintf(stderr, "device-sim: cannot bind UDP port %d\n", discoveryPort);
    return 1;
  }

  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // With port 0 the kernel chooses the port; getsockname below writes it back into address, so the
  // printed number is the bound one.
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, 16) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    perror("device-sim: listen");
    return 1;
  }
  // Flushed at once because stdout into a pipe is fully buffered, and a parent process waiting for
  // this line would otherwise block.
  printf("port %d\n", ntohs(address.sin_port));
  fflush(stdout);

  log4cplus::Initializer logInitializer;
  tethertool::ConfigureHostLog(true);
  // One DeviceState is shared by reference by every connection thread; main never leaves the
  // accept loop, so this object outlives the detached threads.
  devicesim::DeviceState state(options);
  static std::atomic<bool> stop{false};
  for (;;) {
    const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    // A failed accept is simply retried; the loop has no exit.
    if (fd < 0) continue;
    // fd is captured by value and wrapped in a shared_ptr connection that ServeConnection
    // receives; every thread gets the same state and stop flag.
    std::thread([fd, &state] {
      devicesim::ServeConnection(std::make_shared<tcpcomm::CTcpConnectEx>(fd), state, stop);
    }).detach();
  }
}
