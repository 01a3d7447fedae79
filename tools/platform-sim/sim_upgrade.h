// The hand-over of a WebSocket upgrade request from SimServer to the push
// side. Include only from the (few) source files that use Beast.
#pragma once

#include <utility>  // before Boost: Boost 1.74's Asio misses it under C++20

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <string>

namespace platform_sim {

class UpgradeRequest {
 public:
  UpgradeRequest(boost::beast::tcp_stream stream, boost::beast::http::request<boost::beast::http::string_body> request,
                 boost::beast::flat_buffer buffer, std::string path)
      : stream(std::move(stream)), request(std::move(request)), buffer(std::move(buffer)), path(std::move(path)) {}

  // The connection; its time-out is cleared. Move it into a
  // boost::beast::websocket::stream<boost::beast::tcp_stream> and call
  // async_accept(request).
  boost::beast::tcp_stream stream;
  boost::beast::http::request<boost::beast::http::string_body> request;
  boost::beast::flat_buffer buffer;  // bytes read past the request, if any
  std::string path;                  // target path without its query
};

}  // namespace platform_sim
