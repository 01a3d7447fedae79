// The simulator's WebSocket push endpoint: the signed channel connections,
// their subscriptions (markId 2 values, 3 configuration, 4 box state),
// keep-alives, periodic value pushes for the subscribed user's points,
// write-backs (markId 1) recorded and applied to the catalogue, and a small
// control API under "/sim/push/" for tests and demos.
//
// Threads: the hub's connections and timers run on the io_context given to
// it, which any number of threads may run. HandleControl, CheckUpgrade and
// the upgrade may be called on any thread. Thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace boost::asio {
class io_context;
}

namespace platform_sim {

class HttpHandler;
class SimServer;
class SimState;

// Path of the push endpoint.
inline constexpr const char* kPushPath = "/box-data/api/actdata-websocket/websocket";
// Prefix of the push side's control API.
inline constexpr const char* kPushControlPrefix = "/sim/push/";

// One point as a value push carries it.
struct PushPoint {
  int32_t monitorId = 0;
  std::string value;  // value text as the platform sends it
  int32_t state = 0;
  int32_t dataId = 0;
  std::string digitCount;  // "a,b"
  int32_t addrType = 0;
};

// What the push side needs of the simulator's catalogue. Called on the hub's
// thread.
class PushCatalogue {
 public:
  virtual ~PushCatalogue() = default;
  // The sid belongs to a logged-in user.
  virtual bool SidKnown(const std::string& sid) = 0;
  // The points the user of `sid` can see, with their current values.
  virtual std::vector<PushPoint> PointsOf(const std::string& sid) = 0;
  // A write-back (the whole message text `text`): the point's value text
  // becomes `value`.
  virtual void ApplyWrite(int32_t monitorId, const std::string& value, const std::string& text) = 0;
  // A box's online state changed.
  virtual void SetBoxState(int32_t boxId, int32_t state) = 0;
  // The point's value text changed (a periodic value push).
  virtual void SetValue(int32_t monitorId, const std::string& value) = 0;
};

// The next value of a point in the periodic pushes: decimal and floating
// point values step up by one unit of their last fraction digit (back to 0
// past 1000), binary values flip their lowest bit; other values stay.
std::string NextPushValue(const PushPoint& point);

struct PushOptions {
  int valueIntervalMs = 1000;  // periodic value pushes (values change each time); 0 turns them off
  int valuePoints = 5;         // points per periodic push
};

class PushHub {
 public:
  // `catalogue` is not owned and must outlive the hub.
  PushHub(boost::asio::io_context& ioc, PushOptions options, PushCatalogue* catalogue);
  ~PushHub();
  PushHub(const PushHub&) = delete;
  PushHub& operator=(const PushHub&) = delete;

  // Checks an upgrade request's target (path, credentials, signature, sid,
  // refusal window). 0 when it may be accepted, else the HTTP status to
  // refuse it with; `why` says what failed.
  int CheckUpgrade(const std::string& target, std::string& why);

  // Serves a control request whose target starts with kPushControlPrefix:
  //   POST sessions   {"sid":"..."}             accept this sid
  //   POST inject     {"markId":2|3|4,"message":"..."}  send to subscribers
  //   POST boxstate   {"boxId":B,"state":S}     set the box's state and push
  //                   it to the box-state subscribers that listed B
  //   POST drop       {"markId":M}?             drop every connection (subscribed
  //                                             with M), no close frame
  //   POST refuse     {"ms":N}                  refuse new connections for N ms
  //   POST stream     {"count":N,"points":K,"intervalMs":T,"stamp":true}
  //                   N value pushes of K points to COV subscribers, every T
  //                   ms (0: as fast as the connection takes them); with stamp
  //                   every value is the send time in steady-clock ns (405)
  //   GET  writes                               write-backs received
  //   GET  connections                          connections and received frames
  //   POST reset                                forget records and closed connections
  // Returns false when the target is not a control request of the hub.
  bool HandleControl(const std::string& method, const std::string& target, const std::string& body, int& status,
                     std::string& reply);

  // The control requests HandleControl serves, as method and full path.
  static std::vector<std::pair<std::string, std::string>> ControlRoutes();

  struct Impl;
  Impl& impl() { return *m_impl; }

 private:
  std::unique_ptr<Impl> m_impl;
};

// The simulator's catalogue and sessions as the push side sees them: a sid
// is known once handed out by the login; every point of the catalogue is
// pushed; a write-back sets the value text of every point with that id and
// is recorded in the state's write-backs. Thread-safe as SimState is.
class SimStatePushCatalogue : public PushCatalogue {
 public:
  explicit SimStatePushCatalogue(SimState& state) : m_state(state) {}
  bool SidKnown(const std::string& sid) override;
  std::vector<PushPoint> PointsOf(const std::string& sid) override;
  void ApplyWrite(int32_t monitorId, const std::string& value, const std::string& text) override;
  void SetBoxState(int32_t boxId, int32_t state) override;
  void SetValue(int32_t monitorId, const std::string& value) override;

 private:
  SimState& m_state;
};

// Adds the push side to a simulator: a hub on the server's event loop, the
// upgrade hook for kPushPath and the control routes. Call before the server
// runs; the hub must outlive the server's run.
std::unique_ptr<PushHub> AttachPushHub(SimServer& server, HttpHandler& handler, PushOptions options,
                                       PushCatalogue* catalogue);

}  // namespace platform_sim
