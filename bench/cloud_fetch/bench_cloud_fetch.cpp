// Full fetch of a generated 100,000-point catalogue from platform-sim on
// loopback. Prints the client's CPU time per point and its wall time as a
// ratio to a floor measured in the same run: the same requests (same pages,
// same signed headers, in the same order over one kept connection, as the
// client sends them) sent by a bare libcurl loop that does not parse the
// replies. The same loop with a new connection per request, as the client
// once sent them, is shown beside it.
#include <cjson/cJSON.h>
#include <curl/curl.h>
#include <simdjson.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "cbl/process_log.h"
#include "cloud/full_fetch.h"
#include "cloud/platform_api.h"
#include "cloud/text_codec.h"
#include "tests/support/generated_catalog.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tool_process.h"
#include "tools/platform-sim/sim_catalog.h"

namespace {

constexpr int kBoxes = 20;
constexpr int kGroupsPerBox = 5;
constexpr int kPointsPerGroup = 1000;
constexpr int kRounds = 5;

double CpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

double WallSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct Timing {
  double wall = 1e30;
  double cpu = 1e30;
};

struct RecordedRequest {
  std::string url;
  std::string body;
  std::string common;
};

// The requests the simulator saw, to be replayed by the floor loop.
std::vector<RecordedRequest> RecordedRequests(uint16_t port, const std::string& base) {
  std::vector<RecordedRequest> recorded;
  const test_support::HttpReply reply = test_support::LocalHttp(port, "GET", "/sim/requests");
  cJSON* root = cJSON_Parse(reply.body.c_str());
  const cJSON* item;
  cJSON_ArrayForEach(item, root) {
    RecordedRequest& request = recorded.emplace_back();
    request.url = base + cJSON_GetObjectItem(item, "path")->valuestring;
    const cJSON* param;
    cJSON_ArrayForEach(param, cJSON_GetObjectItem(item, "params")) {
      if (!request.body.empty()) request.body += '&';
      request.body += std::string(param->string) + "=" + param->valuestring;
    }
    request.common = std::string("common:") + cJSON_GetObjectItem(item, "common")->valuestring;
  }
  cJSON_Delete(root);
  return recorded;
}

size_t Discard(char*, size_t size, size_t count, void* user) {
  *static_cast<size_t*>(user) += size * count;
  return size * count;
}

size_t Keep(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// The requests one after another on one easy handle; with `reuse` libcurl
// keeps the connection, without it every request opens its own. Replies are
// counted and dropped.
size_t ReplayBare(const std::vector<RecordedRequest>& requests, bool reuse,
                  std::vector<std::string>* replies = nullptr) {
  size_t bytes = 0;
  std::string reply;
  CURL* curl = curl_easy_init();
  for (const RecordedRequest& request : requests) {
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type:application/x-www-form-urlencoded");
    headers = curl_slist_append(headers, request.common.c_str());
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, reuse ? 0L : 1L);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(request.body.size()));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.c_str());
    if (replies != nullptr) {
      reply.clear();
      curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Keep);
      curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
    } else {
      curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Discard);
      curl_easy_setopt(curl, CURLOPT_WRITEDATA, &bytes);
    }
    curl_easy_perform(curl);
    curl_slist_free_all(headers);
    if (replies != nullptr) {
      bytes += reply.size();
      replies->push_back(reply);
    }
  }
  curl_easy_cleanup(curl);
  return bytes;
}

// What reading the replies costs at the least: simdjson's parse of every
// reply, with no walk over what it found. Returns the elements parsed.
size_t ParseOnly(const std::vector<std::string>& replies) {
  simdjson::dom::parser parser;
  size_t roots = 0;
  for (const std::string& reply : replies) {
    simdjson::dom::element root;
    if (parser.parse(reply).get(root) == simdjson::SUCCESS) ++roots;
  }
  return roots;
}

// What holding the catalogue costs at the least: a zero-filled record per
// point inserted into its group's map, nothing read into it.
size_t RecordsOnly() {
  BoxInfoList catalogue;
  int32_t monitorId = 1;
  for (int b = 0; b < kBoxes; ++b) {
    BoxInfo& box = catalogue.emplace_back();
    for (int g = 0; g < kGroupsPerBox; ++g) {
      MPGroupInfo& group = box.groups.emplace_back();
      for (int p = 0; p < kPointsPerGroup; ++p) group.points.try_emplace(monitorId++);
    }
  }
  return static_cast<size_t>(monitorId - 1);
}

// Runs `work` and keeps the best wall and CPU time seen.
template <typename Work>
void Measure(Timing& best, Work work) {
  const double wall = WallSeconds();
  const double cpu = CpuSeconds();
  work();
  best.wall = std::min(best.wall, WallSeconds() - wall);
  best.cpu = std::min(best.cpu, CpuSeconds() - cpu);
}

}  // namespace

int main() {
  test_support::TempDir dir;
  // The fetch's log lines go to the temporary folder, as in the program.
  cbl::ProcessLog().limit(dir.file("service.log"), cbl::CLogFileBase::kDefaultMaxSize, 1, cbl::CLogFileBase::FLAG_FILE);
  const std::string catalogPath =
      dir.write("catalog.json", platform_sim::SimCatalogToJson(test_support::GeneratedCatalog(
                                    "bench", "bench-pw", kBoxes, kGroupsPerBox, kPointsPerGroup)));
  std::string error;
  const auto sim = test_support::ToolProcess::Start(test_support::BinPath("platform-sim"),
                                                    {"--port", "0", "--catalog", catalogPath, "--threads", "1"}, error, 120000);
  if (!sim) {
    std::fprintf(stderr, "bench_cloud_fetch: %s\n", error.c_str());
    return 1;
  }
  LoginSession session;
  session.serverUrl = cloud::FromUtf8(sim->baseUrl());
  if (cloud::UserLogin(session, L"bench", L"bench-pw", false) != cloud::CALL_OK) {
    std::fprintf(stderr, "bench_cloud_fetch: login failed\n");
    return 1;
  }

  Timing fetch;
  Timing floor;
  Timing floorNewConnections;
  Timing parseOnly;
  Timing recordsOnly;
  std::vector<std::string> replies;
  size_t points = 0;
  std::vector<RecordedRequest> requests;
  for (int round = 0; round < kRounds; ++round) {
    test_support::LocalHttp(sim->port(), "DELETE", "/sim/requests");
    {
      // Destroyed before the floors run, so that each part starts from the
      // same free memory.
      BoxInfoList catalogue;
      int result = 0;
      Measure(fetch, [&] { result = cloud::GetAllRealDataForUser(session, catalogue); });
      points = 0;
      for (const BoxInfo& box : catalogue) {
        for (const MPGroupInfo& group : box.groups) points += group.points.size();
      }
      if (result != 0 || points != static_cast<size_t>(kBoxes) * kGroupsPerBox * kPointsPerGroup) {
        std::fprintf(stderr, "bench_cloud_fetch: fetch returned %d with %zu points\n", result, points);
        return 1;
      }
    }
    if (requests.empty()) {
      requests = RecordedRequests(sim->port(), sim->baseUrl());
      ReplayBare(requests, true, &replies);
    }

    size_t bytes = 0;
    Measure(floor, [&] { bytes = ReplayBare(requests, true); });
    Measure(floorNewConnections, [&] { bytes += ReplayBare(requests, false); });
    if (bytes == 0) {
      std::fprintf(stderr, "bench_cloud_fetch: the floor loop received nothing\n");
      return 1;
    }
    size_t parsed = 0;
    Measure(parseOnly, [&] { parsed = ParseOnly(replies); });
    size_t records = 0;
    Measure(recordsOnly, [&] { records = RecordsOnly(); });
    if (parsed != replies.size() || records != points) {
      std::fprintf(stderr, "bench_cloud_fetch: %zu of %zu replies parsed, %zu records\n", parsed, replies.size(),
                   records);
      return 1;
    }
  }

  const auto perPoint = [points](double seconds) { return seconds * 1e6 / static_cast<double>(points); };
  std::printf("cloud_fetch: %zu points, %zu requests, best of %d rounds\n", points, requests.size(), kRounds);
  std::printf("  full fetch:                    wall %8.1f ms   client CPU %5.2f us/point\n", fetch.wall * 1e3,
              perPoint(fetch.cpu));
  std::printf("  floor, bare libcurl, kept connection:  wall %8.1f ms   CPU %5.2f us/point\n", floor.wall * 1e3,
              perPoint(floor.cpu));
  std::printf("  bare libcurl, connection per request:  wall %8.1f ms   CPU %5.2f us/point   (shown, not the floor)\n",
              floorNewConnections.wall * 1e3, perPoint(floorNewConnections.cpu));
  std::printf("  parts of the client's work that no fetch avoids, each alone:\n");
  std::printf("    simdjson parse of every reply, no walk:       CPU %5.2f us/point\n", perPoint(parseOnly.cpu));
  std::printf("    zero-filled records into the groups' maps:    CPU %5.2f us/point\n", perPoint(recordsOnly.cpu));
  std::printf("    floor + both (what the client cannot go below): %5.2f us/point = %.2f x floor\n",
              perPoint(floor.cpu + parseOnly.cpu + recordsOnly.cpu),
              (floor.cpu + parseOnly.cpu + recordsOnly.cpu) / floor.cpu);
  std::printf("ROW full fetch of %zu points, wall: %.2f x floor (goal <= 1.10)\n", points, fetch.wall / floor.wall);
  std::printf("ROW full fetch, client CPU:        %.2f x floor (goal <= 1.5)\n", fetch.cpu / floor.cpu);
  return 0;
}
