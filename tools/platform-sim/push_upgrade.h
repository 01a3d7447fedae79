// Hands an HTTP upgrade request for the push path to the push hub. Included
// only by the simulator's HTTP server code (it carries Beast types).
#pragma once

#include <utility>

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "tools/platform-sim/push_hub.h"

namespace platform_sim {

// Checks the request (PushHub::CheckUpgrade) and either accepts the WebSocket
// connection or answers with the refusal status and closes. Takes the
// connection; does not block.
void AcceptPushUpgrade(PushHub& hub, boost::beast::tcp_stream stream,
                       boost::beast::http::request<boost::beast::http::string_body> request);

}  // namespace platform_sim
