// Value pushes from platform-sim through the COV channel and its handler into
// a counting WriteData: messages and points per second and the delay from
// the simulator's send to WriteData (median, 99th percentile), each against
// a floor measured in the same run: a bare Beast client reading the same
// stream without parsing, logging or handing anything on.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "bench/channels/bare_ws_reader.h"
#include "cbl/process_log.h"
#include "channels/channel_runner.h"
#include "session/process_session_link.h"
#include "session/session_state.h"
#include "tests/support/sim_process.h"

namespace {

using bench_channels::StreamFigures;

// g_mutex guards g_figures and g_points. CountingWriteData fills them from a channel thread, while
// ThroughChannels resets and reads them. g_changed wakes ThroughChannels each time a message is
// counted.
std::mutex g_mutex;
std::condition_variable g_changed;
StreamFigures g_figures;
int64_t g_points = 0;

// Bound as the session's WriteData. Only kind 0 calls with at least one point are counted; every
// call returns 0. The first point's rawValue is read as an int64 stamp and subtracted from
// SteadyNs, so the stamp must be on the same steady clock.
int32_t CountingWriteData(MPInfoMap* points, int32_t kind, BoxInfoList*) {
  if (kind != 0 || points == nullptr || points->empty()) return 0;
  // The clock is read before taking the lock, so waiting for g_mutex is not added to the delay.
  const int64_t now = bench_channels::SteadyNs();
  int64_t stamp;
  std::memcpy(&stamp, points->begin()->second.rawValue, sizeof stamp);
  // Notified under the lock: the caller is a detached channel thread.
  std::lock_guard<std::mutex> guard(g_mutex);
  // messages is 0 only after ThroughChannels resets the figures, so firstNs marks the first
  // message of the current run.
  if (g_figures.messages == 0) g_figures.firstNs = now;
  g_figures.lastNs = now;
  g_figures.delaysNs.push_back(now - stamp);
  ++g_figures.messages;
  g_points += static_cast<int64_t>(points->size());
  g_changed.notify_all();
  return 0;
}

// The rate counts gaps, not messages: N arrivals between firstNs and lastNs span N-1 intervals.
// For example, 20000 messages over 2 s give 9999.5 msg/s. With a single message, or equal times,
// the span is 0 and the result is 0.
double PerSecond(const StreamFigures& f, int64_t items) {
  const double seconds = static_cast<double>(f.lastNs - f.firstNs) / 1e9;
  return seconds > 0 ? static_cast<double>(items - 1) / seconds : 0.0;
}

// Takes the vector by value, so sorting leaves the caller's figures in their arrival order. The
// index is floor(fraction × size), capped at the last element: 2000 delays at 0.99 pick index
// 1980, and at 0.50 index 1000. The result is converted from ns to µs.
double PercentileUs(std::vector<int64_t> delays, double fraction) {
  if (delays.empty()) return 0.0;
  std::sort(delays.begin(), delays.end());
  const std::size_t at =
      std::min(delays.size() - 1, static_cast<std::size_t>(fraction * static_cast<double>(delays.size())));
  return static_cast<double>(delays[at]) / 1e3;
}

// A stamped value stream: as fast as the connection takes it (intervalMs 0),
// or one message every intervalMs, below capacity, for the delays.
std::string StreamRequest(int64_t count, int points, int intervalMs) {
  // For example, StreamRequest(2000, 100, 1) gives
  // {"count":2000,"points":100,"intervalMs":1,"stamp":true}.
  return "{\"count\":" + std::to_string(count) + ",\"points\":" + std::to_string(points) +
         ",\"intervalMs\":" + std::to_string(intervalMs) + ",\"stamp\":true}";
}

// Matches the text exactly, so field order in the reply matters. It is true once any connection is
// open with markId 2, the subscription the bare reader also sends.
bool CovSubscribed(const test_support::SimProcess& sim) {
  std::string reply;
  sim.Get("/sim/push/connections", reply);
  return reply.find("\"open\":true,\"markId\":2") != std::string::npos;
}

// Runs the stream through the real channels; their standard output (every
// received message) goes to /dev/null meanwhile.
StreamFigures ThroughChannels(const test_support::SimProcess& sim, int64_t count, int points, int intervalMs) {
  {
    // Reset before the channels start. Reserving count entries keeps reallocation out of the timed
    // callback.
    std::lock_guard<std::mutex> guard(g_mutex);
    g_figures = StreamFigures{};
    g_figures.delaysNs.reserve(static_cast<std::size_t>(count));
    g_points = 0;
  }
  // Flushing first makes earlier output reach the terminal rather than /dev/null. saved keeps the
  // terminal's descriptor for the restore below.
  std::fflush(stdout);
  const int saved = dup(STDOUT_FILENO);
  const int devnull = open("/dev/null", O_WRONLY);
  dup2(devnull, STDOUT_FILENO);
  // Set to 0 before each start, because the supervisor is started again for every channel run in
  // this process.
  session::channelStopFlag.store(0);
  channels::StartChannelSupervisor();
  while (!CovSubscribed(sim)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::string reply;
  // Posted only after CovSubscribed, so the stream does not begin before the COV channel can
  // receive it.
  sim.Post("/sim/push/stream", StreamRequest(count, points, intervalMs), reply);
  {
    std::unique_lock<std::mutex> guard(g_mutex);
    // Waits at most 5 minutes. On timeout the figures hold whatever arrived, so messages may be
    // below count.
    g_changed.wait_for(guard, std::chrono::minutes(5), [count] { return g_figures.messages >= count; });
  }
  // Channels are stopped before stdout is restored. The second flush sends their buffered output
  // to /dev/null.
  channels::StopChannels();
  std::fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  close(saved);
  close(devnull);
  // Copied under the lock, since the callback runs on a detached channel thread.
  std::lock_guard<std::mutex> guard(g_mutex);
  return g_figures;
}

}  // namespace

int main() {
  // mkdtemp fills in the X's; the folder holds the log and is removed at the end.
  char pattern[] = "/tmp/bench-channels-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  const std::string dir = pattern;
  // The program's own log settings: 256 KiB files, 32 gzip backups.
  cbl::ProcessLog().limit(dir + "/service.log", 262144, 32, cbl::CLogFileBase::FLAG_FILE);

  test_support::SimProcess sim({"--push-interval-ms", "0"});
  std::string reply;
  // Registers the session id that login.sid below also carries.
  sim.Post("/sim/push/sessions", "{\"sid\":\"bench-sid\"}", reply);
  LoginSession login;
  const std::string base = sim.baseUrl();
  login.serverUrl = std::wstring(base.begin(), base.end());
  login.sid = L"bench-sid";
  login.utype = 1;
  session::SetLoginSession(login);
  session::serviceRunning.store(1);
  // From here on, every value push the channels deliver reaches CountingWriteData.
  session::BindWriteData(CountingWriteData);
  channels::BindSessionLink(std::make_shared<session::ProcessSessionLink>());

  std::printf("value pushes: platform-sim -> COV channel -> handler -> WriteData, against a bare Beast reader\n");
  // Two shapes: 20000 messages of 1 point, and 2000 messages of 100 points.
  for (const auto& [points, count] : {std::pair<int, int64_t>{1, 20000}, std::pair<int, int64_t>{100, 2000}}) {
    // The same URL the channels connect to, so the floor reader and the COV channel read one
    // stream.
    const std::string url = channels::ChannelUrl(login.serverUrl, login.sid, 1700000000000LL);
    // ReadStream calls the lambda after subscribing, so the stream starts only once the reader
    // listens. Each run is followed by /sim/push/reset.
    auto floorRun = [&](int64_t messages, int intervalMs) {
      const StreamFigures figures = bench_channels::ReadStream(
          url, messages, [&] { sim.Post("/sim/push/stream", StreamRequest(messages, points, intervalMs), reply); });
      sim.Post("/sim/push/reset", "{}", reply);
      return figures;
    };
    auto channelRun = [&](int64_t messages, int intervalMs) {
      const StreamFigures figures = ThroughChannels(sim, messages, points, intervalMs);
      sim.Post("/sim/push/reset", "{}", reply);
      return figures;
    };
    // Unpaced runs give throughput. The delays come from separate runs at one message per ms, kept
    // below capacity.
    const StreamFigures floor = floorRun(count, 0);
    const StreamFigures channel = channelRun(count, 0);
    const int64_t pacedCount = 2000;
    const StreamFigures floorPaced = floorRun(pacedCount, 1);
    const StreamFigures channelPaced = channelRun(pacedCount, 1);

    // Points per second is printed as msg/s times points, since every message carries the same
    // number of points.
    const double floorRate = PerSecond(floor, floor.messages);
    const double channelRate = PerSecond(channel, channel.messages);
    const double floorP50 = PercentileUs(floorPaced.delaysNs, 0.50);
    const double floorP99 = PercentileUs(floorPaced.delaysNs, 0.99);
    const double channelP50 = PercentileUs(channelPaced.delaysNs, 0.50);
    const double channelP99 = PercentileUs(channelPaced.delaysNs, 0.99);
    std::printf("%3d point(s)/message:\n", points);
    std::printf(
        "  throughput (%lld messages, unpaced)  channel %9.0f msg/s %11.0f points/s | floor %9.0f msg/s | ratio %.3f\n",
        static_cast<long long>(count), channelRate, channelRate * points, floorRate,
        floorRate > 0 ? channelRate / floorRate : 0.0);
    std::printf("  delay p50 (%lld messages, 1 per ms)   channel %9.1f us | floor %9.1f us | ratio %.2f\n",
                static_cast<long long>(pacedCount), channelP50, floorP50, floorP50 > 0 ? channelP50 / floorP50 : 0.0);
    std::printf("  delay p99 (%lld messages, 1 per ms)   channel %9.1f us | floor %9.1f us | ratio %.2f\n",
                static_cast<long long>(pacedCount), channelP99, floorP99, floorP99 > 0 ? channelP99 / floorP99 : 0.0);
  }
  // Unbinds the callback and session link before the temporary folder is removed.
  channels::BindSessionLink(nullptr);
  session::BindWriteData(nullptr);
  std::filesystem::remove_all(dir);
  return 0;
}
