// All of the simulator's HTTP server code on Boost.Beast lives in this file.
#include "tools/platform-sim/sim_server.h"

#include <utility>  // before Boost: Boost 1.74's Asio misses it under C++20

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <map>
#include <thread>
#include <vector>

#include "tools/platform-sim/sim_upgrade.h"

namespace platform_sim {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Each read and each write is given this long via expires_after; a connection silent for longer
// fails its pending operation and is closed in onRead.
constexpr auto kIdleTimeout = std::chrono::seconds(60);
// Set as the body limit of every request's parser; a larger body makes the read fail with
// body_limit, which is answered with 413 and then the connection is closed.
constexpr size_t kMaxRequestBody = 1024 * 1024;

using UpgradeHandlers = std::map<std::string, UpgradeHandler>;

// Case-insensitive, so "WebSocket" also matches; a request without an Upgrade header yields an
// empty value and is served as plain HTTP.
bool WantsUpgrade(const http::request<http::string_body>& request) {
  return beast::iequals(request[http::field::upgrade], "websocket");
}

// One per accepted connection, kept alive only by the shared_from_this copies captured in its
// pending handlers, so it is destroyed once no read, write or timer wait holds it. It reads a
// request, answers, and reads the next only when keep-alive holds. The handler and upgrade map are
// held by reference and must outlive every session.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, HttpHandler& handler, const UpgradeHandlers& upgrades)
      : m_stream(std::move(socket)), m_timer(m_stream.get_executor()), m_handler(handler), m_upgrades(upgrades) {}

  void start() { readRequest(); }

 private:
  void readRequest() {
    // A fresh parser per request, because release() hands out the parsed message; the body limit
    // has to be set before the read starts.
    m_parser.emplace();
    m_parser->body_limit(kMaxRequestBody);
    m_stream.expires_after(kIdleTimeout);
    http::async_read(m_stream, m_buffer, *m_parser,
                     [self = shared_from_this()](beast::error_code ec, size_t) { self->onRead(ec); });
  }

  void onRead(beast::error_code ec) {
    // The client closed cleanly between requests.
    if (ec == http::error::end_of_stream) return close();
    if (ec) {
      if (ec == http::error::body_limit || ec == http::error::header_limit) {
        // Not kept alive, so the write's completion closes the connection instead of reading
        // again.
        return reply(JsonStatus(413, 413, "request too large"), false);
      }
      return close();  // timed out, reset or unparsable: nothing to answer
    }
    http::request<http::string_body> request = m_parser->release();
    const std::string target(request.target());
    // The query is cut off for the upgrade lookup only, e.g. "/push?x=1" gives "/push"; the
    // handler still receives the whole target.
    const std::string path = target.substr(0, target.find('?'));

    if (WantsUpgrade(request)) {
      const auto found = m_upgrades.find(path);
      if (found == m_upgrades.end()) return reply(JsonStatus(404, 404, "no WebSocket endpoint here"), false);
      // Without clearing the time-out, the idle timer set for the read would later close the
      // upgraded connection; m_buffer goes along because it may already hold bytes sent after the
      // request.
      m_stream.expires_never();
      found->second(
          std::make_unique<UpgradeRequest>(std::move(m_stream), std::move(request), std::move(m_buffer), path));
      // m_stream is moved-from now, so nothing may touch it; returning drops this handler's
      // reference and the session with it.
      return;  // the push side owns the connection now
    }

    SimRequest simRequest;
    simRequest.method = std::string(request.method_string());
    simRequest.target = target;
    for (const auto& field : request) {
      simRequest.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    simRequest.body = std::move(request.body());
    SimResponse response = m_handler.handle(simRequest);
    // keep_alive() reads only the headers, so it still works after the body was moved out.
    const bool keepAlive = request.keep_alive();

    // The timer runs on the connection's strand, so act never overlaps other handlers of this
    // session; the response is moved into the lambda to outlive onRead, and the wait's error is
    // ignored, so act runs however the wait ends.
    if (response.delayMs > 0) {
      m_timer.expires_after(std::chrono::milliseconds(response.delayMs));
      m_timer.async_wait([self = shared_from_this(), response = std::move(response), keepAlive](beast::error_code) {
        self->act(response, keepAlive);
      });
      return;
    }
    act(response, keepAlive);
  }

  void act(const SimResponse& response, bool keepAlive) {
    // Nothing is written: the client sees the connection closed with no reply.
    if (response.action == SimResponse::Action::kDrop) return close();
    reply(response, keepAlive);
  }

  void reply(const SimResponse& response, bool keepAlive) {
    // Held by a shared_ptr captured in the write handler, since async_write needs the message
    // alive until it completes.
    auto message = std::make_shared<http::response<http::string_body>>();
    message->version(11);
    message->result(response.status);
    message->set(http::field::server, "platform-sim");
    message->set(http::field::content_type, response.contentType);
    message->keep_alive(keepAlive);
    message->body() = response.body;
    // Sets Content-Length from the body.
    message->prepare_payload();
    m_stream.expires_after(kIdleTimeout);
    http::async_write(m_stream, *message,
                      [self = shared_from_this(), message, keepAlive](beast::error_code ec, size_t) {
                        // On success with keep-alive the session loops back to readRequest,
                        // reusing m_buffer, which may already hold the next request's bytes.
                        if (ec || !keepAlive) return self->close();
                        self->readRequest();
                      });
  }

  void close() {
    beast::error_code ignored;
    // The shutdown error is ignored because the peer may already be gone.
    m_stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    m_stream.close();
  }

  beast::tcp_stream m_stream;
  asio::steady_timer m_timer;
  beast::flat_buffer m_buffer;
  // Optional so each request can emplace a new parser.
  std::optional<http::request_parser<http::string_body>> m_parser;
  HttpHandler& m_handler;
  const UpgradeHandlers& m_upgrades;
};

}  // namespace

// ioc is declared before acceptor and signals, and members are built in declaration order, so both
// are constructed on an existing io_context.
struct SimServer::Impl {
  explicit Impl(HttpHandler& handler) : handler(handler), acceptor(ioc), signals(ioc, SIGINT, SIGTERM) {}

  void accept() {
    // Each connection gets its own strand, so with several threads in run() a session's handlers
    // still run one at a time.
    acceptor.async_accept(asio::make_strand(ioc), [this](beast::error_code ec, tcp::socket socket) {
      // Once stop() has closed the acceptor the pending accept completes with an error; this check
      // ends the accept loop instead of re-arming it.
      if (!acceptor.is_open()) return;
      if (!ec) std::make_shared<Session>(std::move(socket), handler, upgrades)->start();
      // Re-armed after a failed accept too, so one failure does not stop the server from taking
      // connections.
      accept();
    });
  }

  HttpHandler& handler;
  asio::io_context ioc;
  tcp::acceptor acceptor;
  asio::signal_set signals;
  UpgradeHandlers upgrades;
};

SimServer::SimServer(HttpHandler& handler) : m_impl(std::make_unique<Impl>(handler)) {}

// Stops the event loop before Impl and its sockets are destroyed.
SimServer::~SimServer() {
  stop();
}

uint16_t SimServer::listen(uint16_t port, std::string& error) {
  beast::error_code ec;
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
  m_impl->acceptor.open(endpoint.protocol(), ec);
  // Lets a restarted simulator bind a port still held in TIME_WAIT.
  if (!ec) m_impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) m_impl->acceptor.bind(endpoint, ec);
  if (!ec) m_impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    error = "cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + ec.message();
    return 0;
  }
  // The port actually bound, so listen(0) reports the one the system picked.
  return m_impl->acceptor.local_endpoint().port();
}

void SimServer::addUpgradeHandler(const std::string& path, UpgradeHandler handler) {
  // A later call for the same path replaces the earlier handler; sessions read this map without a
  // lock from server threads.
  m_impl->upgrades[path] = std::move(handler);
}

void SimServer::run(int extraThreads) {
  // A cancelled wait (stop() cancels the signal set) comes back with an error and does not call
  // stop again.
  m_impl->signals.async_wait([this](beast::error_code ec, int) {
    if (!ec) stop();
  });
  m_impl->accept();
  std::vector<std::thread> threads;
  // Every extra thread runs the same io_context as the calling thread; they are joined once run()
  // returns, which stop() causes.
  for (int i = 0; i < extraThreads; ++i) threads.emplace_back([this] { m_impl->ioc.run(); });
  m_impl->ioc.run();
  for (std::thread& thread : threads) thread.join();
}

void SimServer::stop() {
  // Closing the acceptor and cancelling the signals is posted to the loop rather than done here,
  // so it does not race with handlers running on server threads; ioc.stop() then makes run()
  // return on all threads.
  asio::post(m_impl->ioc, [impl = m_impl.get()] {
    beast::error_code ignored;
    impl->acceptor.close(ignored);
    impl->signals.cancel(ignored);
  });
  m_impl->ioc.stop();
}

void* SimServer::ioContext() {
  return &m_impl->ioc;
}

}  // namespace platform_sim
