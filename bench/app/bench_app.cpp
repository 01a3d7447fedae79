// The bridge as a whole, in this process through the session controller:
//  1. login to serving for a 100,000-point catalogue, against the fetch
//     alone (cloud-fetch as a child process) in the same run;
//  2. the delay from a stamped simulator push to an `opcda watch` line in
//     another process (median, 99th percentile) at 1,000 and 10,000 point
//     updates per second, against the channels' own delay to WriteData
//     measured on the same pushes.
// Prints figures and ratios; nothing here passes or fails on a time.
#include <cjson/cJSON.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "app/session_controller.h"
#include "cbl/process_log.h"
#include "platform/lang/lang.h"
#include "session/session_state.h"
#include "state/machine_keys.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tool_process.h"
#include "tools/platform-sim/sim_catalog.h"

namespace {

// 10 boxes of 10 groups of 1000 points make the 100,000-point catalogue. Monitor ids run from 1 in
// box, group and point order, so ids 1 to 1000 all fall in Box 0, Group 0.
constexpr int kBoxes = 10;
constexpr int kGroupsPerBox = 10;
constexpr int kPointsPerGroup = 1000;
// Points 1..kStamped carry the simulator's stamped values (data type 405).
constexpr int kStamped = 100;

using Clock = std::chrono::steady_clock;

// Delays subtract a push's stamp from this reading, so the stamp must come from the same monotonic
// clock.
int64_t SteadyNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

platform_sim::SimCatalog MakeCatalog() {
  static constexpr int32_t kCodes[] = {101, 104, 201, 204, 206, 401, 404, 406, 1000};
  platform_sim::SimCatalog catalog;
  catalog.users.push_back({"bench", "bench-pw", 1, false, ""});
  platform_sim::SimBoxList& list = catalog.lists.emplace_back();
  int32_t monitorId = 1;
  for (int b = 0; b < kBoxes; ++b) {
    platform_sim::SimBox& box = list.boxes.emplace_back();
    // Box ids start at 1000, and a group id is the box id times 100 plus the group index: box
    // 1003, group 7 gives 100307.
    box.boxId = 1000 + b;
    box.boxName = "Box " + std::to_string(b);
    box.state = 1;
    for (int g = 0; g < kGroupsPerBox; ++g) {
      platform_sim::SimGroup& group = box.groups.emplace_back();
      group.groupId = box.boxId * 100 + g;
      group.groupName = "Group " + std::to_string(g);
      for (int p = 0; p < kPointsPerGroup; ++p, ++monitorId) {
        platform_sim::SimPoint& point = group.points.emplace_back();
        point.monitorId = monitorId;
        point.monitorName = "P" + std::to_string(monitorId);
        // Beyond the stamped points, the data type cycles through kCodes by id modulo 9; id 101
        // gives 101 % 9 = 2, so 201.
        point.dataId = monitorId <= kStamped ? 405 : kCodes[monitorId % (sizeof kCodes / sizeof kCodes[0])];
        point.digitCount = point.dataId == 405 ? "20,0" : "6,1";
        point.addrType = 1;
        point.roleType = 3;
        point.value = point.dataId == 1000 ? "text" : "12";
        point.state = 1;
      }
    }
  }
  return catalog;
}

std::string StampedItem(int monitorId) {
  // The item name a client uses is box, group and point names joined by dots, then an underscore
  // and the id, e.g. Box 0.Group 0.P7_7. It holds only for ids up to 1000, which all sit in Box 0,
  // Group 0.
  return "Box 0.Group 0.P" + std::to_string(monitorId) + "_" + std::to_string(monitorId);
}

// Prints messages to stderr and otherwise does nothing, so the controller runs without a window.
// Its StartTimer is a no-op, so no status or automatic-login timer ever fires.
class QuietFrontend : public app::Frontend {
 public:
  void ShowMessage(app::MessageIcon, const std::wstring& text) override {
    std::fprintf(stderr, "bench_app: message %ls\n", text.c_str());
  }
  void SetFocus(app::Control) override {}
  void AddTrayIconAndHide() override {}
  void RemoveTrayIcon() override {}
  void ShowBalloon(const std::wstring&, const std::wstring&, int32_t, int32_t) override {}
  void ShowWindow() override {}
  void HideWindow() override {}
  void CloseWindow() override {}
  void StartTimer(app::TimerId, int32_t) override {}
  void KillTimer(app::TimerId) override {}
};

// The channels' own delay: the library's WriteData wrapped, timing stamped
// points as they are handed to it.
WriteDataFn g_libraryWriteData = nullptr;
std::mutex g_delayMutex;
std::vector<int64_t> g_channelDelays;

// Sits between the channels and the library. For value writes it takes the first 8 bytes of each
// point's raw value as a stamp and records now minus stamp under the mutex, skipping ids above
// kStamped and stamps of 0 or less. Every call is then forwarded unchanged.
int32_t TimedWriteData(MPInfoMap* points, int32_t kind, BoxInfoList* catalogue) {
  if (kind == kWriteDataValues && points != nullptr) {
    const int64_t now = SteadyNs();
    std::lock_guard<std::mutex> guard(g_delayMutex);
    for (const auto& [id, point] : *points) {
      if (id > kStamped) continue;
      int64_t stamp = 0;
      std::memcpy(&stamp, point.rawValue, sizeof stamp);
      if (stamp > 0) g_channelDelays.push_back(now - stamp);
    }
  }
  return g_libraryWriteData(points, kind, catalogue);
}

// Takes the delays by value so sorting leaves the caller's vector alone. It picks index
// floor(fraction × size), capped at the last element: with 500 delays, 0.99 gives index 495 and
// 0.5 gives 250. Nanoseconds become microseconds; an empty list gives 0.
double PercentileUs(std::vector<int64_t> delays, double fraction) {
  if (delays.empty()) return 0;
  std::sort(delays.begin(), delays.end());
  const size_t at = std::min(delays.size() - 1, static_cast<size_t>(fraction * static_cast<double>(delays.size())));
  return static_cast<double>(delays[at]) / 1000.0;
}

// One paced stamped stream of `updatesPerSecond` point updates over about
// `seconds`: the delays seen by opcda watch and by WriteData.
void MeasureDelays(const test_support::ToolProcess& sim, int updatesPerSecond, int seconds) {
  constexpr int kIntervalMs = 10;
  // One message every 10 ms carries `points` updates: 1,000 updates/s gives 10 points and 10,000
  // gives 100, the whole stamped range. 5 seconds gives 500 messages.
  const int points = updatesPerSecond * kIntervalMs / 1000;
  const int messages = seconds * 1000 / kIntervalMs;
  std::vector<std::string> args{"--json", "watch", "--rate", "10"};
  for (int id = 1; id <= points; ++id) args.push_back(StampedItem(id));
  test_support::ChildProcess watch(test_support::BinPath("opcda"), args);
  std::string line;
  // The first delivery holds every item's current value.
  for (int i = 0; i < points; ++i) {
    // No line within the read limit ends this rate's measurement with nothing printed.
    if (!watch.ReadLine(&line, 30)) {
      std::fprintf(stderr, "bench_app: opcda watch gave no first values: %s\n", watch.errors().c_str());
      return;
    }
  }
  {
    std::lock_guard<std::mutex> guard(g_delayMutex);
    // Drops channel delays left from earlier traffic, so both figures cover only the stream posted
    // below.
    g_channelDelays.clear();
  }
  const std::string body = "{\"count\":" + std::to_string(messages) + ",\"points\":" + std::to_string(points) +
                           ",\"intervalMs\":" + std::to_string(kIntervalMs) + ",\"stamp\":true}";
  test_support::LocalHttp(sim.port(), "POST", "/sim/push/stream", body);
  std::vector<int64_t> watchDelays;
  const auto end = Clock::now() + std::chrono::seconds(seconds + 5);
  // Reading stops at the deadline (the stream's length plus 5 s of slack) or at the first read
  // that times out.
  while (Clock::now() < end && watch.ReadLine(&line, 2)) {
    const int64_t now = SteadyNs();
    cJSON* item = cJSON_Parse(line.c_str());
    const cJSON* value = cJSON_GetObjectItem(item, "value");
    if (cJSON_IsString(value)) {
      // Lines whose value is not a string holding a positive stamp are not counted.
      const int64_t stamp = std::strtoll(value->valuestring, nullptr, 10);
      if (stamp > 0) watchDelays.push_back(now - stamp);
    }
    cJSON_Delete(item);
  }
  std::vector<int64_t> channelDelays;
  {
    std::lock_guard<std::mutex> guard(g_delayMutex);
    channelDelays = g_channelDelays;
  }
  const double watchP50 = PercentileUs(watchDelays, 0.50);
  const double watchP99 = PercentileUs(watchDelays, 0.99);
  const double chanP50 = PercentileUs(channelDelays, 0.50);
  const double chanP99 = PercentileUs(channelDelays, 0.99);
  std::printf(
      "%6d updates/s: push->opcda watch p50 %9.1f us p99 %9.1f us (%zu lines) | push->WriteData p50 %7.1f us "
      "p99 %8.1f us (%zu points) | ratio p50 %.1f p99 %.1f\n",
      updatesPerSecond, watchP50, watchP99, watchDelays.size(), chanP50, chanP99, channelDelays.size(),
      chanP50 > 0 ? watchP50 / chanP50 : 0.0, chanP99 > 0 ? watchP99 / chanP99 : 0.0);
}

}  // namespace

int main() {
  namespace fs = std::filesystem;
  test_support::TempDir dir("bench-app");
  // The controller loads the library from its program folder, which is dir.path() below.
  fs::copy_file(test_support::BinPath("libtagdepot.so"), dir.file("libtagdepot.so"));
  mkdir(dir.file("run").c_str(), 0700);
  // Pointing the XDG directories into the temporary folder keeps this run's runtime files, data
  // and configuration apart from the user's own. The runtime folder is created with mode 0700
  // beforehand.
  setenv("XDG_RUNTIME_DIR", dir.file("run").c_str(), 1);
  setenv("XDG_DATA_HOME", dir.file("data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", dir.file("config").c_str(), 1);
  cbl::ProcessLog().limit(dir.file("Log/service.log"), 262144, 32, cbl::CLogFileBase::FLAG_FILE);
  platform::lang::LA_Initialise(test_support::BinPath("lang"), "en");

  const std::string catalogPath = dir.write("catalog.json", platform_sim::SimCatalogToJson(MakeCatalog()));
  std::string error;
  const auto sim = test_support::ToolProcess::Start(
      test_support::BinPath("platform-sim"),
      {"--port", "0", "--catalog", catalogPath, "--threads", "1", "--push-interval-ms", "0"}, error, 120000);
  if (!sim) {
    std::fprintf(stderr, "bench_app: %s\n", error.c_str());
    return 1;
  }

  // Floor: the fetch alone, as cloud-fetch does it (output discarded).
  auto start = Clock::now();
  // Uses the same credentials as the simulator's only user, so the floor and the login fetch the
  // same catalogue.
  test_support::ChildProcess fetch(test_support::BinPath("cloud-fetch"), {"--server", sim->baseUrl(), "--user", "bench",
                                                                          "--password", "bench-pw", "--compact"});
  const int fetched = fetch.Wait(600);
  const double fetchMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (fetched != 0) {
    std::fprintf(stderr, "bench_app: cloud-fetch failed (%d): %s\n", fetched, fetch.errors().c_str());
    return 1;
  }

  QuietFrontend frontend;
  state::SystemMachineKeySource keys;
  state::UserStore users(dir.file("userinfo.db"), keys);
  app::SessionController controller(frontend, users, dir.path());
  const std::string url = sim->baseUrl();
  controller.SetServerUrl(std::wstring(url.begin(), url.end()));
  app::LoginForm form;
  form.userName = L"bench";
  form.password = L"bench-pw";
  start = Clock::now();
  // Blocks through login, catalogue fetch and service start, so the elapsed time covers the whole
  // path to serving.
  controller.OnBnClickedOk(form);
  const double loginMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  // The login action returns nothing, so its outcome is read from the status that ServiceHandle
  // stores.
  if (session::serviceStatus.load() != session::SERVICE_HANDLE_SUCCESS) {
    std::fprintf(stderr, "bench_app: the session did not start (status %d)\n", session::serviceStatus.load());
    return 1;
  }
  std::printf("login to serving, %d points: %.0f ms | cloud-fetch alone: %.0f ms | ratio %.2f\n",
              kBoxes * kGroupsPerBox * kPointsPerGroup, loginMs, fetchMs, loginMs / fetchMs);

  // The library's function is saved before the wrapper is bound, so TimedWriteData never forwards
  // through a null pointer.
  g_libraryWriteData = controller.binding().WriteData;
  session::BindWriteData(&TimedWriteData);
  // Let the channels connect and subscribe.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  MeasureDelays(*sim, 1000, 5);
  MeasureDelays(*sim, 10000, 5);
  // Tears the session down and waits for the channels to stop before the temporary folder is
  // removed.
  controller.OnExit();
  return 0;
}
