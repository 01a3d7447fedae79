// One WebSocket client connection with its own event loop (ws:// only, no
// extensions). This is the only place the channels touch Boost.Beast.
//
// Threads: Connect and Run are called by the thread that owns the client
// (the channel thread), and every event handler runs on that thread while
// Run is inside the event loop. SendText, SendPing, Close and IsOpen may be
// called from any thread: the frames are queued and written by the event
// loop one at a time, in order.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

struct addrinfo;

namespace channels::detail {

struct WsEvents {
  std::function<void()> onConnection;                          // handshake done
  std::function<void(std::string_view)> onMessage;             // one whole message (text or binary)
  std::function<void(int, std::string_view)> onDisconnection;  // close code and reason (1006 when none)
  std::function<void()> onError;                               // the connection could not be made
};

// Called on the event loop once a queued frame has been handed to the
// connection (true) or dropped because the connection is gone (false). May
// also be called on the calling thread with false when the loop has ended.
using WsSent = std::function<void(bool)>;

class WsClient {
 public:
  WsClient(WsEvents events, std::size_t maxMessageBytes);
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  // Starts connecting to a "ws://host[:port]/path?query" URL: resolve, TCP
  // connect and handshake must finish within `timeout`. A URL that cannot be
  // parsed calls onError from the event loop.
  void Connect(const std::string& url, std::chrono::nanoseconds timeout);
  // Runs the event loop on the calling thread until the connection has
  // closed or failed and nothing is left to do. Afterwards every queued or
  // later frame is reported not sent.
  void Run();

  void SendText(std::string text, WsSent sent = {});
  void SendPing(std::string payload);
  // Sends a close frame with `code` and no reason; the close handshake ends
  // the connection (bounded by the handshake time-out given to Connect).
  void Close(uint16_t code);
  // Connected and not closing.
  bool IsOpen() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

// The name lookup a connection uses (getaddrinfo's signature). Tests set one
// that blocks, to show the connect time-out ends the attempt all the same;
// null puts getaddrinfo back. A lookup that ends after its time-out is
// ignored.
using LookupFn = int (*)(const char* host, const char* service, const ::addrinfo* hints, ::addrinfo** result);
void SetLookupHook(LookupFn lookup);

// Splits a ws:// URL into host, port (default "80") and target (default "/").
// False for any other scheme or an empty host.
bool SplitWsUrl(const std::string& url, std::string& host, std::string& port, std::string& target);

}  // namespace channels::detail
