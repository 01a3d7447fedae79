// The simulator's HTTP side without any network code: turns one request into
// one response. Serves the platform's six API calls (signature, common
// header and session checked on every request, faults applied) and the
// control API under /sim/, to which the push side adds its own routes.
//
// Thread-safe: routes must be added before the server starts; handle() may
// then run on any number of threads (all state lives in SimState).
#pragma once

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tools/platform-sim/sim_state.h"

namespace platform_sim {

struct SimRequest {
  std::string method;  // "GET", "POST", ...
  std::string target;  // path and optional query, as in the request line
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Value of the first header named `name` (case-insensitive); empty if none.
  std::string header(const std::string& name) const;
  // The target without its query.
  std::string path() const;
};

struct SimResponse {
  enum class Action {
    kReply,  // send status, content type and body
    kDrop,   // close the connection without sending anything
  };
  Action action = Action::kReply;
  int delayMs = 0;  // wait this long before acting
  unsigned status = 200;
  std::string contentType = "application/json;charset=UTF-8";
  std::string body;
};

// A control route's handler; runs on a server thread.
using ControlHandler = std::function<SimResponse(SimState&, const SimRequest&)>;

class HttpHandler {
 public:
  // Adds the built-in control routes (see README.md).
  explicit HttpHandler(SimState& state);

  // Adds or replaces the route for `method` on the exact `path` (which should
  // start with "/sim/"). Call before the server starts.
  void addControlRoute(const std::string& method, const std::string& path, ControlHandler handler);

  SimResponse handle(const SimRequest& request);

  SimState& state() { return m_state; }

 private:
  SimResponse handleApi(const SimRequest& request, const std::string& path);

  SimState& m_state;
  std::map<std::pair<std::string, std::string>, ControlHandler> m_routes;
};

// A JSON body response: {"code": code, "msg": message}.
SimResponse JsonStatus(unsigned httpStatus, int code, const std::string& message);

// Splits a form body at "&" into name/value pairs without any decoding. A
// piece without "=" belongs to the previous value (a user name may hold "&").
std::vector<std::pair<std::string, std::string>> ParseFormBody(const std::string& body);

}  // namespace platform_sim
