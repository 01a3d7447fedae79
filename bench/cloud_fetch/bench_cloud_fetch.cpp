// Full fetch of a generated 100,000-point catalogue from platform-sim on
// loopback. Prints the client's CPU time per point and its wall time as a
// ratio to a floor measured in the same run: the same requests (same pages,
// same signed headers, one connection each) sent by a bare libcurl loop that
// does not parse the replies.
#include <cjson/cJSON.h>
#include <curl/curl.h>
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
#include "tests/support/temp_dir.h"
#include "tests/support/tool_process.h"
#include "tools/platform-sim/sim_catalog.h"

namespace {

constexpr int kBoxes = 20;
constexpr int kGroupsPerBox = 5;
constexpr int kPointsPerGroup = 1000;
constexpr int kRounds = 3;

platform_sim::SimCatalog MakeCatalog() {
  static constexpr int32_t kCodes[] = {100, 101, 102, 103, 104, 105, 200, 201, 202, 203, 204,
                                       205, 206, 400, 401, 402, 403, 404, 405, 406, 1000};
  platform_sim::SimCatalog catalog;
  catalog.users.push_back({"bench", "bench-pw", 1, false, ""});
  platform_sim::SimBoxList& list = catalog.lists.emplace_back();
  int32_t monitorId = 1;
  for (int b = 0; b < kBoxes; ++b) {
    platform_sim::SimBox& box = list.boxes.emplace_back();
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
        point.monitorName = "Point " + std::to_string(monitorId);
        point.dataId = kCodes[monitorId % (sizeof kCodes / sizeof kCodes[0])];
        const int family = point.dataId % 100;
        const bool scaled = point.dataId < 400 && (family == 4 || family == 5) && p % 2 == 0;
        point.digitCount = scaled ? "6,2" : "6,0";
        point.addrType = 1;
        point.roleType = 2;
        if (point.dataId == 1000) {
          point.value = "text value " + std::to_string(p);
        } else if (point.dataId == 206 || point.dataId == 406) {
          point.value = std::to_string(p) + ".25";
        } else if (family == 0) {
          point.value = "101101";
        } else if (scaled) {
          point.value = std::to_string(p % 300) + ".57";
        } else {
          point.value = std::to_string(p % 300);
        }
        point.state = 1;
      }
    }
  }
  return catalog;
}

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

// One fresh connection per request, like the client; replies are counted
// and dropped.
size_t ReplayBare(const std::vector<RecordedRequest>& requests) {
  size_t bytes = 0;
  for (const RecordedRequest& request : requests) {
    CURL* curl = curl_easy_init();
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type:application/x-www-form-urlencoded");
    headers = curl_slist_append(headers, request.common.c_str());
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(request.body.size()));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Discard);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &bytes);
    curl_easy_perform(curl);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
  }
  return bytes;
}

}  // namespace

int main() {
  test_support::TempDir dir;
  // The fetch's log lines go to the temporary folder, as in the program.
  cbl::ProcessLog().limit(dir.file("service.log"), cbl::CLogFileBase::kDefaultMaxSize, 1, cbl::CLogFileBase::FLAG_FILE);
  const std::string catalogPath = dir.write("catalog.json", platform_sim::SimCatalogToJson(MakeCatalog()));
  std::string error;
  const auto sim = test_support::ToolProcess::Start(test_support::BinPath("platform-sim"),
                                                    {"--catalog", catalogPath, "--threads", "1"}, error, 120000);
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
  size_t points = 0;
  std::vector<RecordedRequest> requests;
  for (int round = 0; round < kRounds; ++round) {
    test_support::LocalHttp(sim->port(), "DELETE", "/sim/requests");
    BoxInfoList catalogue;
    double wall = WallSeconds();
    double cpu = CpuSeconds();
    const int result = cloud::GetAllRealDataForUser(session, catalogue);
    fetch.wall = std::min(fetch.wall, WallSeconds() - wall);
    fetch.cpu = std::min(fetch.cpu, CpuSeconds() - cpu);
    points = 0;
    for (const BoxInfo& box : catalogue) {
      for (const MPGroupInfo& group : box.groups) points += group.points.size();
    }
    if (result != 0 || points != static_cast<size_t>(kBoxes) * kGroupsPerBox * kPointsPerGroup) {
      std::fprintf(stderr, "bench_cloud_fetch: fetch returned %d with %zu points\n", result, points);
      return 1;
    }
    if (requests.empty()) requests = RecordedRequests(sim->port(), sim->baseUrl());

    wall = WallSeconds();
    cpu = CpuSeconds();
    const size_t bytes = ReplayBare(requests);
    floor.wall = std::min(floor.wall, WallSeconds() - wall);
    floor.cpu = std::min(floor.cpu, CpuSeconds() - cpu);
    if (bytes == 0) {
      std::fprintf(stderr, "bench_cloud_fetch: the floor loop received nothing\n");
      return 1;
    }
  }

  std::printf("cloud_fetch: %zu points, %zu requests, best of %d rounds\n", points, requests.size(), kRounds);
  std::printf("  full fetch:  wall %8.1f ms   client CPU %6.2f us/point\n", fetch.wall * 1e3, fetch.cpu * 1e6 / points);
  std::printf("  floor:       wall %8.1f ms   client CPU %6.2f us/point   (bare libcurl, same requests, no parsing)\n",
              floor.wall * 1e3, floor.cpu * 1e6 / points);
  std::printf("  wall ratio full fetch / floor: %.2f\n", fetch.wall / floor.wall);
  std::printf("  CPU ratio full fetch / floor:  %.2f\n", fetch.cpu / floor.cpu);
  return 0;
}
