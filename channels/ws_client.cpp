// Boost.Beast is compiled here and nowhere else in the channels.
#include <utility>

#include "channels/ws_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <netdb.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace channels::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

bool SplitWsUrl(const std::string& url, std::string& host, std::string& port, std::string& target) {
  static const std::string kScheme = "ws://";
  if (url.compare(0, kScheme.size(), kScheme) != 0) return false;
  std::size_t pos = kScheme.size();
  const std::size_t slash = url.find('/', pos);
  const std::string authority = url.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
  target = slash == std::string::npos ? "/" : url.substr(slash);
  port = "80";
  if (!authority.empty() && authority[0] == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string::npos) return false;
    host = authority.substr(1, close - 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return false;
      port = authority.substr(close + 2);
    }
  } else {
    const std::size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string::npos) port = authority.substr(colon + 1);
  }
  return !host.empty() && !port.empty();
}

namespace {

// Swapped by SetLookupHook and read by lookup threads, hence atomic.
std::atomic<LookupFn> g_lookup{&getaddrinfo};

// One request for the event loop. code is used only by CLOSE frames. sent is reported once, when
// the frame is written or dropped; pings carry none.
struct Frame {
  enum Kind { TEXT, PING, CLOSE } kind = TEXT;
  std::string payload;
  uint16_t code = 1000;
  WsSent sent;
};

// An empty callback is allowed, so frames without one take the same paths.
void Report(const WsSent& sent, bool ok) {
  if (sent) sent(ok);
}

}  // namespace

// The name lookup runs on a thread of its own: a blocked getaddrinfo cannot
// be cancelled, and the connect time-out must still end the attempt. The
// slot tells a late lookup whether its client still wants the answer.
struct LookupSlot {
  // Guards deliver, so the lookup thread cannot call it while AbandonLookup clears it.
  std::mutex mutex;
  std::function<void(std::vector<tcp::endpoint>)> deliver;  // empty once unwanted
};

// state moves CONNECTING to OPEN to ENDED, or CONNECTING to ENDED on failure, and never back.
// Every completion handler checks state before acting on a late result.
struct WsClient::Impl {
  enum class State { CONNECTING, OPEN, ENDED };

  Impl(WsEvents e, std::size_t maxMessage) : events(std::move(e)), maxMessageBytes(maxMessage) {}
  // Clears the slot, so a lookup thread still running after the client is gone does not post into
  // the destroyed loop.
  ~Impl() { AbandonLookup(); }

  WsEvents events;
  const std::size_t maxMessageBytes;
  asio::io_context ioc;
  // Keeps the event loop running while the lookup thread works.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> lookupWork;
  std::shared_ptr<LookupSlot> lookup;
  websocket::stream<beast::tcp_stream> ws{ioc};
  asio::steady_timer connectTimer{ioc};
  beast::flat_buffer readBuffer;
  // Bounds the whole connect attempt, and later the close handshake (see OnOpen).
  std::chrono::nanoseconds timeout{0};
  std::string host, port, target;

  // Event-loop thread only.
  State state = State::CONNECTING;
  // True while one write, ping or close is in flight. Beast allows only one such operation at a
  // time, so Pump waits for its completion.
  bool writing = false;
  bool closeSent = false;
  // Holds the frame being written, so its payload buffer lives until the write completes.
  Frame current;

  // Read by IsOpen from any thread. It is set in OnOpen and cleared by Close on the caller's
  // thread as well as on the loop.
  std::atomic<bool> open{false};

  // Frames waiting for the event loop; loopEnded once Run has returned.
  std::mutex queueMutex;
  std::deque<Frame> queue;
  bool loopEnded = false;

  void Enqueue(Frame frame) {
    {
      std::lock_guard<std::mutex> guard(queueMutex);
      if (!loopEnded) {
        queue.push_back(std::move(frame));
        // Each frame posts its own Pump. Extra Pumps find a write in flight or the queue empty and
        // return.
        asio::post(ioc, [this] { Pump(); });
        return;
      }
    }
    // Reported outside the lock, so a callback that enqueues again does not deadlock on
    // queueMutex.
    Report(frame.sent, false);
  }

  std::vector<Frame> TakeQueue() {
    std::lock_guard<std::mutex> guard(queueMutex);
    std::vector<Frame> frames(std::make_move_iterator(queue.begin()), std::make_move_iterator(queue.end()));
    queue.clear();
    return frames;
  }

  // Writes the next queued frame when the connection is open and idle;
  // drops every queued frame once the connection has ended.
  void Pump() {
    if (state == State::ENDED) {
      for (Frame& frame : TakeQueue()) Report(frame.sent, false);
      return;
    }
    if (state != State::OPEN || writing) return;
    {
      std::lock_guard<std::mutex> guard(queueMutex);
      if (queue.empty()) return;
      // Taken under the lock, because other threads push to the queue concurrently.
      current = std::move(queue.front());
      queue.pop_front();
    }
    if (closeSent) {
      // Nothing may follow a close frame.
      Report(current.sent, false);
      // Posting instead of calling Pump directly keeps the stack flat when many frames follow a
      // close.
      asio::post(ioc, [this] { Pump(); });
      return;
    }
    writing = true;
    // One handler serves all three kinds: async_write passes a byte count, and ping and close do
    // not. current is reset before pumping, so the next frame can be moved in.
    auto done = [this](error_code ec, std::size_t = 0) {
      writing = false;
      Report(current.sent, !ec);
      current = Frame{};
      Pump();
    };
    switch (current.kind) {
      case Frame::TEXT:
        // Set on each write, because the stream's message type persists between writes.
        ws.text(true);
        ws.async_write(asio::buffer(current.payload), done);
        break;
      case Frame::PING:
        // A control frame's payload may be at most 125 bytes, so longer payloads are cut before
        // ping_data is built.
        ws.async_ping(websocket::ping_data(current.payload.substr(0, 125).c_str()), done);
        break;
      case Frame::CLOSE:
        // Set before the write, so every frame queued afterwards is reported not sent. open drops
        // at once.
        closeSent = true;
        open = false;
        ws.async_close(websocket::close_reason(current.code), done);
        break;
    }
  }

  // After deliver is cleared under the slot's mutex, a lookup thread has either already delivered
  // or finds nothing to call. Releasing the work guard lets ioc.run return once nothing else is
  // pending.
  void AbandonLookup() {
    if (lookup) {
      std::lock_guard<std::mutex> guard(lookup->mutex);
      lookup->deliver = nullptr;
    }
    lookup.reset();
    lookupWork.reset();
  }

  // The timer and the lookup, connect and handshake handlers can all call this, but only the first
  // call made while CONNECTING acts.
  void FailConnect() {
    if (state != State::CONNECTING) return;
    state = State::ENDED;
    AbandonLookup();
    connectTimer.cancel();
    error_code ignored;
    // Closing the socket completes any pending connect or handshake with an error; its handler
    // then finds the state ENDED.
    beast::get_lowest_layer(ws).socket().close(ignored);
    if (events.onError) events.onError();
    Pump();
  }

  // "host:port" for the upgrade request; an IPv6 address goes in brackets.
  std::string HostHeader() const {
    // SplitWsUrl has already cut off the port, so any colon left means IPv6. Host ::1 with port 80
    // gives [::1]:80.
    const bool ipv6 = host.find(':') != std::string::npos;
    return (ipv6 ? "[" + host + "]" : host) + ":" + port;
  }

  void StartConnect() {
    // The time-out bounds the whole attempt: lookup, TCP connect, handshake.
    connectTimer.expires_after(timeout);
    // Cancelling the timer completes this wait with an error code, which is ignored.
    connectTimer.async_wait([this](error_code ec) {
      if (ec || state != State::CONNECTING) return;
      FailConnect();
    });
    StartLookup();
  }

  void StartLookup() {
    // Without this guard, ioc.run could return while the lookup thread has posted nothing yet.
    lookupWork.emplace(ioc.get_executor());
    lookup = std::make_shared<LookupSlot>();
    lookup->deliver = [this](std::vector<tcp::endpoint> endpoints) {
      asio::post(ioc, [this, endpoints = std::move(endpoints)] { OnLookedUp(endpoints); });
    };
    try {
      // The thread holds copies of host and port and a shared pointer to the slot, never this, so
      // it may safely outlive the client. It is detached and never joined.
      std::thread([slot = lookup, hostName = host, service = port] {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        std::vector<tcp::endpoint> endpoints;
        if (g_lookup.load()(hostName.c_str(), service.c_str(), &hints, &found) == 0) {
          for (const addrinfo* at = found; at != nullptr; at = at->ai_next) {
            tcp::endpoint endpoint;
            // An address too large for the endpoint's storage is skipped; the rest keep
            // getaddrinfo's order.
            if (at->ai_addrlen > endpoint.capacity()) continue;
            std::memcpy(endpoint.data(), at->ai_addr, at->ai_addrlen);
            endpoint.resize(at->ai_addrlen);
            endpoints.push_back(endpoint);
          }
          freeaddrinfo(found);
        }
        // A failed lookup still delivers an empty list, and OnLookedUp turns that into
        // FailConnect.
        std::lock_guard<std::mutex> guard(slot->mutex);
        if (slot->deliver) slot->deliver(std::move(endpoints));
      }).detach();
    } catch (const std::system_error&) {
      // If no thread can be started, the attempt fails. The failure is posted, so onError fires
      // from the loop like every other failure.
      asio::post(ioc, [this] { FailConnect(); });
    }
  }

  void OnLookedUp(const std::vector<tcp::endpoint>& endpoints) {
    if (state != State::CONNECTING) return;
    lookup.reset();
    lookupWork.reset();
    if (endpoints.empty()) return FailConnect();
    // The endpoints are tried in order until one accepts.
    beast::get_lowest_layer(ws).async_connect(endpoints, [this](error_code ec2, tcp::endpoint) {
      if (ec2 || state != State::CONNECTING) return FailConnect();
      // Small frames (keep-alives, write-backs) go out at once.
      error_code ignored;
      beast::get_lowest_layer(ws).socket().set_option(tcp::no_delay(true), ignored);
      ws.async_handshake(HostHeader(), target, [this](error_code ec3) {
        if (ec3 || state != State::CONNECTING) return FailConnect();
        OnOpen();
      });
    });
  }

  void OnOpen() {
    connectTimer.cancel();
    beast::get_lowest_layer(ws).expires_never();
    websocket::stream_base::timeout limits{};
    // The connect time-out is reused as the close-handshake bound. With no idle time-out and no
    // automatic pings, keep-alives are left to SendPing.
    limits.handshake_timeout = std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
    limits.idle_timeout = websocket::stream_base::none();
    limits.keep_alive_pings = false;
    ws.set_option(limits);
    state = State::OPEN;
    open = true;
    if (events.onConnection) events.onConnection();
    Read();
    // Sends the frames that were queued while connecting.
    Pump();
  }

  void Read() {
    ws.async_read(readBuffer, [this](error_code ec, std::size_t) {
      if (!ec) {
        // Copied out and consumed before the handler runs, so the next read starts with an empty
        // buffer.
        const std::string message = beast::buffers_to_string(readBuffer.data());
        readBuffer.consume(readBuffer.size());
        if (events.onMessage) events.onMessage(message);
        if (state == State::OPEN) Read();
        return;
      }
      // The peer's close frame, when one came (also in answer to ours).
      int code = 1006;
      std::string reason;
      if (ws.reason().code != websocket::close_code::none) {
        code = ws.reason().code;
        reason = std::string(ws.reason().reason.data(), ws.reason().reason.size());
      }
      state = State::ENDED;
      open = false;
      error_code ignored;
      beast::get_lowest_layer(ws).socket().close(ignored);
      if (events.onDisconnection) events.onDisconnection(code, reason);
      // Reports any frames still queued as not sent.
      Pump();
    });
  }
};

// A larger incoming message fails the read and ends the connection through Read's error path. With
// auto-fragmentation off, each text frame goes out whole.
WsClient::WsClient(WsEvents events, std::size_t maxMessageBytes)
    : m_impl(std::make_unique<Impl>(std::move(events), maxMessageBytes)) {
  m_impl->ws.read_message_max(maxMessageBytes);
  m_impl->ws.auto_fragment(false);
}

WsClient::~WsClient() = default;

// Must be called before Run, because ioc.run returns at once when it has no work.
void WsClient::Connect(const std::string& url, std::chrono::nanoseconds timeout) {
  Impl& impl = *m_impl;
  impl.timeout = timeout;
  if (!SplitWsUrl(url, impl.host, impl.port, impl.target)) {
    // Posted rather than called, so onError fires from inside Run.
    asio::post(impl.ioc, [&impl] { impl.FailConnect(); });
    return;
  }
  impl.StartConnect();
}

// loopEnded is set under the same lock that Enqueue takes. Every frame is therefore either in the
// list taken here or refused by Enqueue itself, and none goes unreported.
void WsClient::Run() {
  m_impl->ioc.run();
  std::vector<Frame> left;
  {
    std::lock_guard<std::mutex> guard(m_impl->queueMutex);
    m_impl->loopEnded = true;
    left.assign(std::make_move_iterator(m_impl->queue.begin()), std::make_move_iterator(m_impl->queue.end()));
    m_impl->queue.clear();
  }
  m_impl->open = false;
  for (Frame& frame : left) Report(frame.sent, false);
}

void WsClient::SendText(std::string text, WsSent sent) {
  Frame frame;
  frame.kind = Frame::TEXT;
  frame.payload = std::move(text);
  frame.sent = std::move(sent);
  m_impl->Enqueue(std::move(frame));
}

void WsClient::SendPing(std::string payload) {
  Frame frame;
  frame.kind = Frame::PING;
  frame.payload = std::move(payload);
  m_impl->Enqueue(std::move(frame));
}

void WsClient::Close(uint16_t code) {
  Frame frame;
  frame.kind = Frame::CLOSE;
  frame.code = code;
  // Cleared on the calling thread, so IsOpen turns false before the loop writes the close frame.
  m_impl->open = false;
  m_impl->Enqueue(std::move(frame));
}

bool WsClient::IsOpen() const {
  return m_impl->open.load();
}

void SetLookupHook(LookupFn lookup) {
  // Null restores getaddrinfo.
  g_lookup.store(lookup != nullptr ? lookup : &getaddrinfo);
}

}  // namespace channels::detail
