/*
 * Measures delivery delay on one WebSocket stream. ReadStream connects to the url, sends one fixed
 * text message, calls ready, then reads until `count` stamped messages have arrived. For each it
 * records the arrival time minus the stamp, along with the first and last arrival times, and then
 * closes normally. Messages without a stamp are read and dropped.
 */
#include <utility>

#include "bench/channels/bare_ws_reader.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <cstdlib>

#include "channels/ws_client.h"

namespace bench_channels {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;

int64_t SteadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int64_t FirstStamp(const std::string& message) {
  static const std::string kKey = "\"value\":\"";
  const std::size_t at = message.find(kKey);
  // Parses the digits after the first "value":" key, so {"value":"12345"} gives 12345. A missing
  // key or non-numeric text gives 0, which the reader skips.
  if (at == std::string::npos) return 0;
  return std::strtoll(message.c_str() + at + kKey.size(), nullptr, 10);
}

StreamFigures ReadStream(const std::string& url, int64_t count, const std::function<void()>& ready) {
  std::string host, port, target;
  channels::detail::SplitWsUrl(url, host, port, target);
  asio::io_context ioc;
  asio::ip::tcp::resolver resolver(ioc);
  websocket::stream<beast::tcp_stream> ws(ioc);
  beast::get_lowest_layer(ws).connect(resolver.resolve(host, port));
  // Disables Nagle's algorithm so small frames are not held back, which would add to the measured
  // delays.
  beast::get_lowest_layer(ws).socket().set_option(asio::ip::tcp::no_delay(true));
  ws.read_message_max(16777216);
  ws.handshake(host + ":" + port, target);
  ws.text(true);
  ws.write(asio::buffer(std::string("{\"markId\":2}")));
  // Runs only after the message is sent, so a caller can wait for it before starting the pushes.
  ready();

  StreamFigures figures;
  figures.delaysNs.reserve(static_cast<std::size_t>(count));
  beast::flat_buffer buffer;
  while (figures.messages < count) {
    // This is the throwing form of read, so a connection error ends the measurement with an
    // exception rather than a partial result.
    ws.read(buffer);
    const int64_t now = SteadyNs();
    const std::string message = beast::buffers_to_string(buffer.data());
    buffer.consume(buffer.size());
    const int64_t stamp = FirstStamp(message);
    if (stamp == 0) continue;  // a keep-alive answer or another message
    if (figures.messages == 0) figures.firstNs = now;
    figures.lastNs = now;
    figures.delaysNs.push_back(now - stamp);
    ++figures.messages;
  }
  beast::error_code ignored;
  ws.close(websocket::close_code::normal, ignored);
  return figures;
}

}  // namespace bench_channels
