// Boost.Beast is compiled here for the push side of the simulator.
#include <utility>

#include "tools/platform-sim/push_hub.h"

#include <cjson/cJSON.h>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <set>

#include "cloud/md5_hex.h"
#include "cloud/signed_request.h"
#include "cloud/text_codec.h"
#include "tools/platform-sim/http_handler.h"
#include "tools/platform-sim/push_upgrade.h"
#include "tools/platform-sim/sim_server.h"
#include "tools/platform-sim/sim_upgrade.h"

namespace platform_sim {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

// Largest control body or client message the simulator reads.
constexpr std::size_t kMaxClientMessage = 1 << 20;
// Queued value pushes per connection above which a stream waits.
constexpr std::size_t kStreamQueueDepth = 4;

// Monotonic nanoseconds, not wall-clock time. They stamp received frames and the values of stamped
// streams.
int64_t SteadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

struct JsonDeleter {
  void operator()(cJSON* item) const { cJSON_Delete(item); }
};
using Json = std::unique_ptr<cJSON, JsonDeleter>;

// Returns an empty string if cJSON fails to print the object.
std::string Print(const Json& json) {
  char* text = cJSON_PrintUnformatted(json.get());
  std::string result = text ? text : "";
  cJSON_free(text);
  return result;
}

// Also accepts a numeric string. A non-numeric string such as "abc" yields atoi's 0, not the
// fallback; only a missing key or another type yields the fallback.
int IntOf(const cJSON* object, const char* key, int fallback) {
  const cJSON* item = cJSON_GetObjectItem(object, key);
  if (cJSON_IsNumber(item)) return item->valueint;
  if (cJSON_IsString(item) && item->valuestring) return std::atoi(item->valuestring);
  return fallback;
}

// Numbers are rendered through valueint, so 1.5 becomes "1". A missing key or any other type gives
// "".
std::string TextOf(const cJSON* object, const char* key) {
  const cJSON* item = cJSON_GetObjectItem(object, key);
  if (cJSON_IsString(item) && item->valuestring) return item->valuestring;
  if (cJSON_IsNumber(item)) return std::to_string(item->valueint);
  return std::string();
}

// "%XX" decoded; a "%" without two hex digits stays as it is.
std::string PercentDecoded(const std::string& text) {
  std::string decoded;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      decoded += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      decoded += text[i];
    }
  }
  return decoded;
}

// Pieces without "=" are skipped, and a later duplicate name overwrites an earlier one. Using `<=`
// visits a trailing empty piece: for "?a=1&", pos reaches the size, the empty piece is skipped,
// and pos moves past the end.
std::map<std::string, std::string> QueryOf(const std::string& target) {
  std::map<std::string, std::string> query;
  const std::size_t mark = target.find('?');
  if (mark == std::string::npos) return query;
  std::size_t pos = mark + 1;
  while (pos <= target.size()) {
    std::size_t end = target.find('&', pos);
    if (end == std::string::npos) end = target.size();
    const std::string pair = target.substr(pos, end - pos);
    const std::size_t eq = pair.find('=');
    if (eq != std::string::npos) query[pair.substr(0, eq)] = PercentDecoded(pair.substr(eq + 1));
    pos = end + 1;
  }
  return query;
}

// One frame a connection received, kept for the control API's connection listing.
struct ReceivedFrame {
  int64_t atNs = 0;
  std::string kind;  // "text", "ping", "pong", "close"
  std::string text;
};

struct WriteBack {
  int32_t monitorId = 0;
  std::string value;
  std::string text;
};

// Builds {"result":{"list":[...]}} with one object per point. An empty vector still gives an empty
// list.
std::string CovMessage(const std::vector<PushPoint>& points) {
  Json root(cJSON_CreateObject());
  cJSON* result = cJSON_AddObjectToObject(root.get(), "result");
  cJSON* list = cJSON_AddArrayToObject(result, "list");
  for (const PushPoint& point : points) {
    cJSON* item = cJSON_CreateObject();
    cJSON_AddNumberToObject(item, "monitorId", point.monitorId);
    cJSON_AddStringToObject(item, "value", point.value.c_str());
    cJSON_AddNumberToObject(item, "state", point.state);
    cJSON_AddNumberToObject(item, "dataId", point.dataId);
    cJSON_AddStringToObject(item, "digitCount", point.digitCount.c_str());
    cJSON_AddNumberToObject(item, "addrType", point.addrType);
    cJSON_AddItemToArray(list, item);
  }
  return Print(root);
}

}  // namespace

class PushConnection;

// State shared by all connections and by the control API.
struct PushHub::Impl {
  Impl(asio::io_context& context, PushOptions opts, PushCatalogue* given)
      : ioc(context), options(opts), catalogue(given), valueTimer(context) {}

  asio::io_context& ioc;
  const PushOptions options;
  PushCatalogue* const catalogue;

  // Guards everything below; taken before any connection's own lock.
  std::mutex mutex;
  std::set<std::string> extraSids;
  std::vector<std::shared_ptr<PushConnection>> connections;
  std::vector<WriteBack> writes;
  // Starts at the clock's epoch, so no connections are refused until a refuse request moves it
  // forward.
  std::chrono::steady_clock::time_point refuseUntil{};
  asio::steady_timer valueTimer;
  int nextConnectionId = 1;

  // The value stream started through the control API.
  struct Stream {
    // Messages left in the current stream, counted across all connections together.
    int remaining = 0;
    int points = 1;
    // 0 means no timer: connections are topped up to kStreamQueueDepth queued messages instead.
    int intervalMs = 0;
    bool stamp = false;
  } stream;
  // Created anew by every timed stream request.
  std::unique_ptr<asio::steady_timer> streamTimer;

  void ArmValueTimer();
  void StreamTick();
  void FeedStream(const std::shared_ptr<PushConnection>& connection);
  std::string NextStreamMessage(PushConnection& connection);
  void RecordWrite(WriteBack write);
  std::string ControlReply(const std::string& method, const std::string& name, const cJSON* body, int& status);
};

// One accepted push connection. Its stream is driven on its own strand; what
// it recorded is guarded by its own lock.
class PushConnection : public std::enable_shared_from_this<PushConnection> {
 public:
  // Each connection gets its own strand on the hub's io_context, so its reads, writes and outbox
  // never run concurrently.
  PushConnection(PushHub::Impl& hub, beast::tcp_stream stream, std::string sid, int id)
      : sid(std::move(sid)), id(id), m_hub(hub), m_strand(asio::make_strand(hub.ioc)), m_ws(std::move(stream)) {}

  // Configures the socket and performs the handshake on the strand. m_open is set only once the
  // handshake succeeds, so Send drops anything queued before that. A failed handshake leaves the
  // connection listed as not open with close code -1.
  void Start(http::request<http::string_body> request) {
    auto self = shared_from_this();
    asio::dispatch(m_strand, [self, request = std::move(request)]() mutable {
      self->m_ws.read_message_max(kMaxClientMessage);
      error_code ignored;
      beast::get_lowest_layer(self->m_ws).socket().set_option(tcp::no_delay(true), ignored);
      // A raw pointer is enough here because the callback is owned by m_ws, which the connection
      // itself owns.
      self->m_ws.control_callback([raw = self.get()](websocket::frame_type kind, beast::string_view payload) {
        raw->Record(kind == websocket::frame_type::ping   ? "ping"
                    : kind == websocket::frame_type::pong ? "pong"
                                                          : "close",
                    std::string(payload));
      });
      self->m_ws.async_accept(request, asio::bind_executor(self->m_strand, [self](error_code ec) {
                                if (ec) return;
                                {
                                  std::lock_guard<std::mutex> guard(self->m_mutex);
                                  self->m_open = true;
                                }
                                self->Read();
                              }));
    });
  }

  // Queues a text message; dropped once the connection has ended.
  void Send(std::string text) {
    ++m_queued;
    auto self = shared_from_this();
    asio::post(m_strand, [self, text = std::move(text)]() mutable {
      // A message reaching the strand after the connection has ended is discarded, and its count
      // is taken back.
      if (!self->IsOpen()) {
        --self->m_queued;
        return;
      }
      self->m_outbox.push_back(std::move(text));
      // Only one async_write is outstanding at a time; Write chains through the outbox itself.
      if (!self->m_writing) self->Write();
    });
  }

  // Ends the connection without a close frame.
  void Drop() {
    auto self = shared_from_this();
    asio::post(m_strand, [self] {
      self->SetClosed(-1);
      error_code ignored;
      beast::get_lowest_layer(self->m_ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
      beast::get_lowest_layer(self->m_ws).socket().close(ignored);
    });
  }

  std::size_t Queued() const { return m_queued.load(); }
  bool IsOpen() {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_open;
  }
  int MarkId() {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_markId;
  }
  // Returns the current start and advances it by `count`. With m_rotation 3 and count 5 it returns
  // 3 and leaves 8; callers reduce the result modulo the point count.
  std::size_t TakeRotation(std::size_t count) {
    std::lock_guard<std::mutex> guard(m_mutex);
    const std::size_t first = m_rotation;
    m_rotation += count;
    return first;
  }
  // Subscribed to box states with `boxId` in its box list.
  bool WatchesBox(int32_t boxId) {
    std::lock_guard<std::mutex> guard(m_mutex);
    if (m_markId != 4) return false;
    Json subscription(cJSON_ParseWithLength(m_subscription.data(), m_subscription.size()));
    const std::string ids = "," + TextOf(subscription.get(), "boxId") + ",";
    return ids.find("," + std::to_string(boxId) + ",") != std::string::npos;
  }
  void ForgetFrames() {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_frames.clear();
  }

  // The connection as the control API lists it.
  cJSON* Describe() {
    std::lock_guard<std::mutex> guard(m_mutex);
    cJSON* item = cJSON_CreateObject();
    cJSON_AddNumberToObject(item, "id", id);
    cJSON_AddStringToObject(item, "sid", sid.c_str());
    cJSON_AddBoolToObject(item, "open", m_open);
    cJSON_AddNumberToObject(item, "markId", m_markId);
    cJSON_AddStringToObject(item, "subscription", m_subscription.c_str());
    cJSON_AddNumberToObject(item, "closeCode", m_closeCode);
    cJSON* frames = cJSON_AddArrayToObject(item, "frames");
    for (const ReceivedFrame& frame : m_frames) {
      cJSON* entry = cJSON_CreateObject();
      cJSON_AddNumberToObject(entry, "atMs", static_cast<double>(frame.atNs) / 1e6);
      cJSON_AddStringToObject(entry, "kind", frame.kind.c_str());
      cJSON_AddStringToObject(entry, "text", frame.text.c_str());
      cJSON_AddItemToArray(frames, entry);
    }
    return item;
  }

  const std::string sid;
  const int id;

 private:
  void Record(std::string kind, std::string text) {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_frames.push_back({SteadyNs(), std::move(kind), std::move(text)});
  }

  // A negative code only marks the connection closed and leaves the recorded close code untouched.
  void SetClosed(int closeCode) {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_open = false;
    if (closeCode >= 0) m_closeCode = closeCode;
  }

  // Reads one message at a time and re-arms after each. A clean close records the client's close
  // code; any other error records -1.
  void Read() {
    auto self = shared_from_this();
    m_ws.async_read(m_buffer, asio::bind_executor(m_strand, [self](error_code ec, std::size_t) {
                      if (ec) {
                        self->SetClosed(ec == websocket::error::closed ? self->m_ws.reason().code : -1);
                        return;
                      }
                      const std::string text = beast::buffers_to_string(self->m_buffer.data());
                      // The buffer is emptied so that the next message does not include this one.
                      self->m_buffer.consume(self->m_buffer.size());
                      self->Record("text", text);
                      self->OnText(text);
                      self->Read();
                    }));
  }

  // Text that is not JSON is recorded but otherwise ignored. Markers 2, 3 and 4 replace the stored
  // subscription, so only the latest one counts.
  void OnText(const std::string& text) {
    Json message(cJSON_ParseWithLength(text.data(), text.size()));
    if (!message) return;
    const int mark = IntOf(message.get(), "markId", 0);
    if (mark == 2 || mark == 3 || mark == 4) {
      {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_markId = mark;
        m_subscription = text;
      }
      // A stream asked for before this subscription starts flowing now.
      if (mark == 2) m_hub.FeedStream(shared_from_this());
    } else if (mark == -1) {
      // A markId -1 message is answered with the same marker.
      Send("{\"markId\":-1}");
    } else if (mark == 1) {
      // A markId 1 message is applied to the catalogue and listed among the writes, keeping the
      // full text.
      WriteBack write;
      write.monitorId = IntOf(message.get(), "monitorId", 0);
      write.value = TextOf(message.get(), "value");
      write.text = text;
      m_hub.RecordWrite(std::move(write));
    }
  }

  // Sends the outbox front as a text frame and pops it only after completion. On failure the
  // remaining outbox is discarded and its size is subtracted from m_queued, so the count returns
  // to zero.
  void Write() {
    m_writing = true;
    m_ws.text(true);
    auto self = shared_from_this();
    m_ws.async_write(asio::buffer(m_outbox.front()), asio::bind_executor(m_strand, [self](error_code ec, std::size_t) {
                       self->m_outbox.pop_front();
                       --self->m_queued;
                       self->m_writing = false;
                       if (ec) {
                         self->SetClosed(-1);
                         self->m_queued -= self->m_outbox.size();
                         self->m_outbox.clear();
                         return;
                       }
                       if (!self->m_outbox.empty()) self->Write();
                       // Each completed write lets a values subscriber top up the stream, which is
                       // what keeps an untimed stream flowing.
                       if (self->MarkId() == 2) self->m_hub.FeedStream(self);
                     }));
  }

  PushHub::Impl& m_hub;
  asio::strand<asio::io_context::executor_type> m_strand;
  websocket::stream<beast::tcp_stream> m_ws;
  beast::flat_buffer m_buffer;
  // Strand only.
  std::deque<std::string> m_outbox;
  bool m_writing = false;
  // Atomic because FeedStream reads it from other threads, outside the strand.
  std::atomic<std::size_t> m_queued{0};

  // Guards the fields below, which the hub reads from outside the strand.
  std::mutex m_mutex;
  bool m_open = false;
  int m_markId = 0;            // subscription: 2 values, 3 configuration, 4 box state
  std::string m_subscription;  // the subscription text as received
  int m_closeCode = -1;        // close code the client sent, -1 none
  std::vector<ReceivedFrame> m_frames;
  std::size_t m_rotation = 0;  // next point of the value pushes
};

// The catalogue is updated before the hub lock is taken, so the catalogue is never called while
// that lock is held.
void PushHub::Impl::RecordWrite(WriteBack write) {
  catalogue->ApplyWrite(write.monitorId, write.value, write.text);
  std::lock_guard<std::mutex> guard(mutex);
  writes.push_back(std::move(write));
}

// Re-arms itself after every tick; an interval of 0 disables value pushes. Subscribers are
// gathered under the hub lock, but the catalogue work and the sends happen after it is released.
// Each connection rotates through the points separately: with 12 points and valuePoints 5, its
// ticks send 0-4, 5-9, then 10, 11, 0, 1, 2.
void PushHub::Impl::ArmValueTimer() {
  if (options.valueIntervalMs <= 0) return;
  valueTimer.expires_after(std::chrono::milliseconds(options.valueIntervalMs));
  valueTimer.async_wait([this](error_code ec) {
    if (ec) return;
    std::vector<std::shared_ptr<PushConnection>> subscribed;
    {
      std::lock_guard<std::mutex> guard(mutex);
      for (auto& connection : connections) {
        if (connection->IsOpen() && connection->MarkId() == 2) subscribed.push_back(connection);
      }
    }
    for (auto& connection : subscribed) {
      const std::vector<PushPoint> all = catalogue->PointsOf(connection->sid);
      if (all.empty()) continue;
      // At least one point and never more than exist: valuePoints 5 with 3 points sends 3.
      const std::size_t count = std::min(static_cast<std::size_t>(std::max(options.valuePoints, 1)), all.size());
      const std::size_t first = connection->TakeRotation(count);
      std::vector<PushPoint> some;
      for (std::size_t i = 0; i < count; ++i) {
        PushPoint point = all[(first + i) % all.size()];
        point.value = NextPushValue(point);
        // The advanced value is stored back, so the next tick steps from it.
        catalogue->SetValue(point.monitorId, point.value);
        some.push_back(std::move(point));
      }
      connection->Send(CovMessage(some));
    }
    ArmValueTimer();
  });
}

// Called with the hub lock held. In stamp mode it makes `points` synthetic points, monitorId 1..N,
// each holding the current SteadyNs reading. Otherwise it takes catalogue points in this
// connection's rotation with their values unchanged, repeating points when `points` exceeds the
// catalog size. An empty catalogue yields an empty list.
std::string PushHub::Impl::NextStreamMessage(PushConnection& connection) {
  std::vector<PushPoint> points;
  if (stream.stamp) {
    const std::string now = std::to_string(SteadyNs());
    for (int i = 0; i < stream.points; ++i) {
      PushPoint point;
      point.monitorId = i + 1;
      point.value = now;
      point.state = 1;
      point.dataId = 405;
      point.digitCount = "0,0";
      point.addrType = 1;
      points.push_back(point);
    }
  } else {
    const std::vector<PushPoint> all = catalogue->PointsOf(connection.sid);
    if (!all.empty()) {
      const std::size_t first = connection.TakeRotation(static_cast<std::size_t>(stream.points));
      for (int i = 0; i < stream.points; ++i) points.push_back(all[(first + static_cast<std::size_t>(i)) % all.size()]);
    }
  }
  return CovMessage(points);
}

// As-fast-as-possible streams keep a few messages queued per connection.
void PushHub::Impl::FeedStream(const std::shared_ptr<PushConnection>& connection) {
  std::lock_guard<std::mutex> guard(mutex);
  if (stream.intervalMs != 0) return;
  while (stream.remaining > 0 && connection->IsOpen() && connection->Queued() < kStreamQueueDepth) {
    --stream.remaining;
    connection->Send(NextStreamMessage(*connection));
  }
}

// Takes the hub lock itself. It sends one message to each open values subscriber, in connection
// order, until `remaining` runs out. For example, a count of 10 with 3 subscribers gives ticks of
// 3, 3, 3 and 1, and the timer then stops.
void PushHub::Impl::StreamTick() {
  std::lock_guard<std::mutex> guard(mutex);
  for (auto& connection : connections) {
    if (stream.remaining <= 0) break;
    if (!connection->IsOpen() || connection->MarkId() != 2) continue;
    --stream.remaining;
    connection->Send(NextStreamMessage(*connection));
  }
  if (stream.remaining <= 0 || !streamTimer) return;
  streamTimer->expires_after(std::chrono::milliseconds(stream.intervalMs));
  streamTimer->async_wait([this](error_code ec) {
    if (!ec) StreamTick();
  });
}

// Dispatches on the method and the route name. The hub lock is held for the whole request except
// around FeedStream and StreamTick, which take it themselves. Any unmatched pair gets 404.
std::string PushHub::Impl::ControlReply(const std::string& method, const std::string& name, const cJSON* body,
                                        int& status) {
  status = 200;
  Json reply(cJSON_CreateObject());
  std::unique_lock<std::mutex> guard(mutex);
  if (method == "POST" && name == "sessions") {
    const std::string sid = TextOf(body, "sid");
    if (sid.empty()) {
      status = 400;
      cJSON_AddStringToObject(reply.get(), "error", "sid missing");
    } else {
      // A sid added here passes CheckUpgrade even when the catalogue does not know it.
      extraSids.insert(sid);
    }
  } else if (method == "POST" && name == "inject") {
    // Sends the text verbatim to open connections whose current markId equals the given one. A
    // marker of 0, the default, matches connections that have not subscribed yet.
    const int mark = IntOf(body, "markId", 0);
    const std::string message = TextOf(body, "message");
    int sent = 0;
    for (auto& connection : connections) {
      if (connection->IsOpen() && connection->MarkId() == mark) {
        connection->Send(message);
        ++sent;
      }
    }
    cJSON_AddNumberToObject(reply.get(), "sent", sent);
  } else if (method == "POST" && name == "boxstate") {
    const int32_t boxId = IntOf(body, "boxId", 0);
    const int32_t state = IntOf(body, "state", 0);
    // The catalogue is updated before the push, whether or not any connection watches the box.
    catalogue->SetBoxState(boxId, state);
    const std::string message = "{\"boxId\":" + std::to_string(boxId) + ",\"state\":" + std::to_string(state) + "}";
    int sent = 0;
    for (auto& connection : connections) {
      if (connection->IsOpen() && connection->WatchesBox(boxId)) {
        connection->Send(message);
        ++sent;
      }
    }
    cJSON_AddNumberToObject(reply.get(), "sent", sent);
  } else if (method == "POST" && name == "drop") {
    const int mark = IntOf(body, "markId", 0);
    int dropped = 0;
    for (auto& connection : connections) {
      // A marker of 0 drops every open connection.
      if (connection->IsOpen() && (mark == 0 || connection->MarkId() == mark)) {
        connection->Drop();
        ++dropped;
      }
    }
    cJSON_AddNumberToObject(reply.get(), "dropped", dropped);
  } else if (method == "POST" && name == "refuse") {
    // A negative or missing ms gives 0, which ends any refusal at once.
    refuseUntil = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(0, IntOf(body, "ms", 0)));
  } else if (method == "POST" && name == "stream") {
    // Replaces the parameters of any earlier stream. points is clamped to 1..10000.
    stream.remaining = std::max(0, IntOf(body, "count", 0));
    stream.points = std::clamp(IntOf(body, "points", 1), 1, 10000);
    stream.intervalMs = std::max(0, IntOf(body, "intervalMs", 0));
    stream.stamp = cJSON_IsTrue(cJSON_GetObjectItem(body, "stamp"));
    if (stream.intervalMs == 0) {
      std::vector<std::shared_ptr<PushConnection>> subscribed;
      for (auto& connection : connections) {
        // IsOpen is not checked here because FeedStream checks it for each connection.
        if (connection->MarkId() == 2) subscribed.push_back(connection);
      }
      guard.unlock();
      for (auto& connection : subscribed) FeedStream(connection);
      guard.lock();
    } else {
      // A fresh timer replaces the previous one.
      streamTimer = std::make_unique<asio::steady_timer>(ioc);
      guard.unlock();
      StreamTick();
      guard.lock();
    }
  } else if (method == "GET" && name == "writes") {
    cJSON* list = cJSON_AddArrayToObject(reply.get(), "writes");
    for (const WriteBack& write : writes) {
      cJSON* item = cJSON_CreateObject();
      cJSON_AddNumberToObject(item, "monitorId", write.monitorId);
      cJSON_AddStringToObject(item, "value", write.value.c_str());
      cJSON_AddStringToObject(item, "text", write.text.c_str());
      cJSON_AddItemToArray(list, item);
    }
  } else if (method == "GET" && name == "connections") {
    cJSON* list = cJSON_AddArrayToObject(reply.get(), "connections");
    for (const auto& connection : connections) cJSON_AddItemToArray(list, connection->Describe());
  } else if (method == "POST" && name == "reset") {
    // Clears the writes and removes closed connections. Open connections stay but lose their
    // recorded frames.
    writes.clear();
    std::vector<std::shared_ptr<PushConnection>> still;
    for (auto& connection : connections) {
      if (connection->IsOpen()) {
        connection->ForgetFrames();
        still.push_back(connection);
      }
    }
    connections.swap(still);
  } else {
    status = 404;
    cJSON_AddStringToObject(reply.get(), "error", "unknown control request");
  }
  return Print(reply);
}

// The value timer is armed right away, so timed pushes begin as soon as the io_context runs.
PushHub::PushHub(asio::io_context& ioc, PushOptions options, PushCatalogue* catalogue)
    : m_impl(std::make_unique<Impl>(ioc, options, catalogue)) {
  m_impl->ArmValueTimer();
}

PushHub::~PushHub() = default;

// Returns 0 to accept, or an HTTP status with a reason in `why`. The checks run in order: push
// path (404), refusal window (503), company credentials (403), signature (403), sid (403).
int PushHub::CheckUpgrade(const std::string& target, std::string& why) {
  const std::string path = target.substr(0, target.find('?'));
  if (path != kPushPath) {
    why = "not the push path";
    return 404;
  }
  auto query = QueryOf(target);
  const std::string& sid = query["sid"];
  bool extraSid = false;
  {
    std::lock_guard<std::mutex> guard(m_impl->mutex);
    if (std::chrono::steady_clock::now() < m_impl->refuseUntil) {
      why = "refusing connections";
      return 503;
    }
    extraSid = m_impl->extraSids.count(sid) != 0;
  }
  if (query["comid"] != cloud::ToUtf8(cloud::kComId) || query["compvtkey"] != cloud::ToUtf8(cloud::kCompPvtKey)) {
    why = "unknown company credentials";
    return 403;
  }
  // The signature is the MD5 hex of comid, compvtkey, sid and ts in that fixed order, followed by
  // the signing key. It is compared to `sign` as an exact, case-sensitive string.
  const std::string signedText = "comid=" + query["comid"] + "&compvtkey=" + query["compvtkey"] + "&sid=" + sid +
                                 "&ts=" + query["ts"] + "&key=" + cloud::ToUtf8(cloud::kSigningKey);
  // A missing ts is rejected even if the signature would match.
  if (query["ts"].empty() || cloud::Md5HexOfBytes(signedText) != query["sign"]) {
    why = "signature does not verify";
    return 403;
  }
  if (sid.empty() || (!extraSid && !m_impl->catalogue->SidKnown(sid))) {
    why = "unknown sid";
    return 403;
  }
  return 0;
}

// Returns false for targets outside the prefix. The route name drops any query. A body that is not
// JSON becomes a null object, so every field falls back to its default.
bool PushHub::HandleControl(const std::string& method, const std::string& target, const std::string& body, int& status,
                            std::string& reply) {
  const std::string prefix = kPushControlPrefix;
  if (target.compare(0, prefix.size(), prefix) != 0) return false;
  std::string name = target.substr(prefix.size());
  name = name.substr(0, name.find('?'));
  if (body.size() > kMaxClientMessage) {
    status = 413;
    reply = "{\"error\":\"body too large\"}";
    return true;
  }
  Json json(cJSON_ParseWithLength(body.data(), body.size()));
  reply = m_impl->ControlReply(method, name, json.get(), status);
  return true;
}

// These names must match the branches in ControlReply: seven POST routes and two GET routes.
std::vector<std::pair<std::string, std::string>> PushHub::ControlRoutes() {
  const std::string prefix = kPushControlPrefix;
  std::vector<std::pair<std::string, std::string>> routes;
  for (const char* name : {"sessions", "inject", "boxstate", "drop", "refuse", "stream", "reset"}) {
    routes.emplace_back("POST", prefix + name);
  }
  for (const char* name : {"writes", "connections"}) routes.emplace_back("GET", prefix + name);
  return routes;
}

// The upgrade handler and the control routes capture a raw pointer to the hub, so the returned
// owner must stay alive while the server serves requests.
std::unique_ptr<PushHub> AttachPushHub(SimServer& server, HttpHandler& handler, PushOptions options,
                                       PushCatalogue* catalogue) {
  auto& ioc = *static_cast<asio::io_context*>(server.ioContext());
  auto hub = std::make_unique<PushHub>(ioc, options, catalogue);
  PushHub* const raw = hub.get();
  server.addUpgradeHandler(kPushPath, [raw](std::unique_ptr<UpgradeRequest> upgrade) {
    AcceptPushUpgrade(*raw, std::move(upgrade->stream), std::move(upgrade->request));
  });
  for (const auto& [method, path] : PushHub::ControlRoutes()) {
    handler.addControlRoute(method, path, [raw](SimState&, const SimRequest& request) {
      SimResponse response;
      int status = 200;
      // The return value is ignored because these routes exist only for paths under the control
      // prefix.
      raw->HandleControl(request.method, request.target, request.body, status, response.body);
      response.status = static_cast<unsigned>(status);
      return response;
    });
  }
  return hub;
}

// A refused upgrade receives a JSON error and is then shut down. An accepted one is registered
// under the hub lock before Start, so the control API lists it even before its handshake finishes.
void AcceptPushUpgrade(PushHub& hub, beast::tcp_stream stream, http::request<http::string_body> request) {
  std::string why;
  const std::string target(request.target());
  const int refusal = hub.CheckUpgrade(target, why);
  if (refusal != 0) {
    struct Refusal {
      beast::tcp_stream stream;
      http::response<http::string_body> response;
    };
    // The shared Refusal keeps the stream and the response alive until the asynchronous write
    // completes.
    auto refused = std::make_shared<Refusal>(
        Refusal{std::move(stream), http::response<http::string_body>{static_cast<http::status>(refusal), 11}});
    refused->response.set(http::field::content_type, "application/json");
    refused->response.body() = "{\"error\":\"" + why + "\"}";
    refused->response.keep_alive(false);
    refused->response.prepare_payload();
    http::async_write(refused->stream, refused->response, [refused](error_code, std::size_t) {
      error_code ignored;
      refused->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
      refused->stream.close();
    });
    return;
  }
  PushHub::Impl& impl = hub.impl();
  const std::string sid = QueryOf(target)["sid"];
  std::shared_ptr<PushConnection> connection;
  {
    std::lock_guard<std::mutex> guard(impl.mutex);
    connection = std::make_shared<PushConnection>(impl, std::move(stream), sid, impl.nextConnectionId++);
    impl.connections.push_back(connection);
  }
  connection->Start(std::move(request));
}

}  // namespace platform_sim
