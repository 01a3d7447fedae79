/*
 * Wraps a local platform simulator run as a child process for tests. startSim writes a catalogue
 * file into the test directory and starts the tool with port 0 on its command line, and the
 * service log goes to that same directory. Tests then read back what the simulator received
 * through requests, inject faults with addFault, and read the log through logMessages. TearDown
 * stops the process and restores the HTTP time limits and page limit that tests may change.
 */
#include "tests/cloud/sim_fixture.h"

#include <cjson/cJSON.h>

#include <fstream>

#include "cloud/http_post.h"
#include "cloud/platform_api.h"
#include "cloud/text_codec.h"

namespace cloud_test {

// Users of types 1 to 4, plus one whose name holds "&".
platform_sim::SimCatalog UsersOnly() {
  platform_sim::SimCatalog catalog;
  catalog.users = {{"u1", "pw", 1, false, ""},
                   {"u2", "pw", 2, false, ""},
                   {"u3", "pw", 3, true, ""},
                   {"u4", "pw", 4, false, ""},
                   {"a&b", "pw", 1, false, ""}};
  return catalog;
}

// Group and monitor ids run on consecutively across groups. Example: MakeBox(7, 10, {2, 1}, 100)
// gives groups 10 and 11, with points 100 and 101 in group 10 and point 102 in group 11. Their
// values are "1000", "1010" and "1020".
platform_sim::SimBox MakeBox(int32_t boxId, int32_t firstGroupId, const std::vector<int>& pointsPerGroup,
                             int32_t firstMonitorId) {
  platform_sim::SimBox box;
  box.boxId = boxId;
  box.boxName = "Box " + std::to_string(boxId);
  box.state = 1;
  int32_t monitorId = firstMonitorId;
  for (size_t g = 0; g < pointsPerGroup.size(); ++g) {
    platform_sim::SimGroup& group = box.groups.emplace_back();
    group.groupId = firstGroupId + static_cast<int32_t>(g);
    group.groupName = "Group " + std::to_string(group.groupId);
    for (int p = 0; p < pointsPerGroup[g]; ++p) {
      platform_sim::SimPoint& point = group.points.emplace_back();
      point.monitorId = monitorId++;
      point.monitorName = "P" + std::to_string(point.monitorId);
      point.dataId = 204;
      point.digitCount = "6,0";
      point.addrType = 1;
      point.roleType = 2;
      point.value = std::to_string(point.monitorId * 10);
      point.state = 1;
    }
  }
  return box;
}

// The simulator is stopped before the global limits are reset.
void SimFixture::TearDown() {
  m_sim.reset();
  cloud::SetHttpTimeLimits(cloud::kDefaultConnectTimeoutMs, cloud::kDefaultTotalTimeoutMs);
  cloud::SetMaxPages(cloud::kDefaultMaxPages);
}

void SimFixture::startSim(const platform_sim::SimCatalog& catalog) {
  startSimWithFile(m_dir.write("catalog.json", platform_sim::SimCatalogToJson(catalog)));
}

// These ASSERTs return only from this function, so a failed start leaves m_sim empty for the
// caller.
void SimFixture::startSimWithFile(const std::string& catalogPath) {
  ASSERT_FALSE(m_dir.path().empty());
  cbl::ProcessLog().limit(m_dir.file("service.log"), cbl::CLogFileBase::kDefaultMaxSize * 16, 1,
                          cbl::CLogFileBase::FLAG_FILE);
  std::string error;
  m_sim = test_support::ToolProcess::Start(test_support::BinPath("platform-sim"),
                                           {"--port", "0", "--catalog", catalogPath}, error);
  ASSERT_TRUE(m_sim) << error;
}

std::wstring SimFixture::serverUrl() const {
  return cloud::FromUtf8(m_sim->baseUrl());
}

void SimFixture::addFault(const std::string& faultJson) {
  const test_support::HttpReply reply = test_support::LocalHttp(m_sim->port(), "POST", "/sim/faults", faultJson);
  ASSERT_EQ(reply.status, 200) << reply.body;
}

// Returns the first match, or an empty string both when the name is absent and when its value is
// empty; has() tells these two apart.
std::string SimFixture::Seen::param(const std::string& name) const {
  for (const auto& [key, value] : params) {
    if (key == name) return value;
  }
  return {};
}

bool SimFixture::Seen::has(const std::string& name) const {
  for (const auto& [key, value] : params) {
    if (key == name) return true;
  }
  return false;
}

std::vector<SimFixture::Seen> SimFixture::requests() {
  std::vector<Seen> seen;
  const test_support::HttpReply reply = test_support::LocalHttp(m_sim->port(), "GET", "/sim/requests");
  EXPECT_EQ(reply.status, 200);
  cJSON* root = cJSON_Parse(reply.body.c_str());
  // A reply that does not parse yields an empty list.
  for (const cJSON* item = root ? root->child : nullptr; item; item = item->next) {
    Seen& s = seen.emplace_back();
    s.path = cJSON_GetObjectItem(item, "path")->valuestring;
    for (const cJSON* p = cJSON_GetObjectItem(item, "params")->child; p; p = p->next) {
      s.params.emplace_back(p->string, p->valuestring);
    }
    s.common = cJSON_GetObjectItem(item, "common")->valuestring;
    s.signatureOk = cJSON_IsTrue(cJSON_GetObjectItem(item, "signatureOk"));
    s.code = cJSON_GetObjectItem(item, "code")->valueint;
  }
  cJSON_Delete(root);
  return seen;
}

void SimFixture::clearRequests() {
  EXPECT_EQ(test_support::LocalHttp(m_sim->port(), "DELETE", "/sim/requests").status, 200);
}

std::vector<std::string> SimFixture::logMessages() {
  std::vector<std::string> messages;
  std::ifstream file(m_dir.file("service.log"));
  std::string line;
  while (std::getline(file, line)) {
    // "[INFO][2026-01-01 00:00:00] message": keep the level tag and message.
    const size_t stamp = line.find("][");
    // Example: for "[WARN][stamp] text", stamp is at the first "][" and end at the "] " after it,
    // so the kept line is "[WARN] text". Lines without both markers are skipped.
    const size_t end = line.find("] ", stamp == std::string::npos ? 0 : stamp + 2);
    if (stamp == std::string::npos || end == std::string::npos) continue;
    messages.push_back(line.substr(0, stamp + 1) + " " + line.substr(end + 2));
  }
  return messages;
}

}  // namespace cloud_test
