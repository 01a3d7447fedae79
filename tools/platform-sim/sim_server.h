// SimServer: the simulator's network side on Boost.Beast. Accepts HTTP/1.1
// connections on 127.0.0.1, hands each request to an HttpHandler and writes
// its response (after its delay, or drops the connection), one request per
// connection at a time, keep-alive honoured.
//
// WebSocket hook: a request asking to upgrade (Upgrade: websocket) on a path
// registered with addUpgradeHandler is handed over, socket and request
// together, to that handler (see sim_upgrade.h, the only header that shows
// Beast types); the server then forgets the connection. An upgrade request
// on any other path gets 404.
//
// Threading: run() drives every connection on the calling thread (plus
// `extraThreads`); stop() may be called from any thread or signal handler
// context set up by the caller.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "tools/platform-sim/http_handler.h"

namespace platform_sim {

class UpgradeRequest;  // defined in sim_upgrade.h
// Takes over an upgrade request; runs on a server thread and must not block.
using UpgradeHandler = std::function<void(std::unique_ptr<UpgradeRequest>)>;

class SimServer {
 public:
  explicit SimServer(HttpHandler& handler);
  ~SimServer();
  SimServer(const SimServer&) = delete;
  SimServer& operator=(const SimServer&) = delete;

  // Binds 127.0.0.1:port (0: the system chooses). Returns the bound port, or
  // 0 with `error` set.
  uint16_t listen(uint16_t port, std::string& error);

  // Registers the handler for upgrade requests on `path`. Call before run().
  void addUpgradeHandler(const std::string& path, UpgradeHandler handler);

  // Serves until stop() or SIGINT/SIGTERM. Blocks.
  void run(int extraThreads = 1);
  void stop();

  // The server's event loop, for push-side code that needs timers or
  // strands on it (an `boost::asio::io_context*` behind a void pointer, so
  // this header stays free of Boost).
  void* ioContext();

 private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

}  // namespace platform_sim
