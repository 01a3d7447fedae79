/*
 * Builds the setup an end-to-end bridge test needs and reads its results back. BridgeFolder fills
 * a temporary folder with a copy of the library. It also points this whole process's XDG variables
 * into that folder, so an opcda or server started later inherits the same runtime folder. DemoSim
 * starts platform-sim as a child and turns any reply other than 200 into an exception; Points and
 * BoxItems walk the catalogue JSON through lists, boxes, groups and points. The opcda helpers run
 * the client as a separate program and parse its --json output.
 */
#include "tests/app/bridge_fixture.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "tagdepot/tagdepot_api.h"

namespace app_test {

namespace fs = std::filesystem;

BridgeFolder::BridgeFolder(const std::string& library) {
  // An empty name skips the copy, which gives a folder with no library at all. copy_file throws if
  // the target file already exists.
  if (!library.empty()) fs::copy_file(test_support::BinPath(library), m_dir.file("libtagdepot.so"));
  // Only the run folder is created, with mode 0700; the data and config folders are just named
  // here. setenv with overwrite 1 changes the environment of this process and of every child
  // started after it, so the last BridgeFolder built decides where they look.
  mkdir(m_dir.file("run").c_str(), 0700);
  setenv("XDG_RUNTIME_DIR", m_dir.file("run").c_str(), 1);
  setenv("XDG_DATA_HOME", m_dir.file("data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", m_dir.file("config").c_str(), 1);
}

std::string BridgeFolder::log() const {
  std::ifstream in(m_dir.file("Log/service.log"));
  // Reads the whole log; a missing file gives an empty string, because the failed stream yields an
  // empty iterator range.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string BridgeFolder::classLockPath() const {
  // A fixed lock file name under run/opc. session_test takes an exclusive flock on this path to
  // make the server's class look taken.
  return m_dir.file("run/opc/{3F2A6C1E-8B4D-4E57-9A06-5C1D7E2B9F40}.lock");
}

DemoSim::DemoSim() {
  std::string error;
  // Port 0 lets the simulator pick a free port, which is later read back through m_process; a push
  // interval of 0 turns periodic pushes off.
  m_process = test_support::ToolProcess::Start(
      test_support::BinPath("platform-sim"),
      {"--port", "0", "--catalog", std::string(TAGWELL_SOURCE_DIR) + "/tools/platform-sim/demo-catalog.json",
       "--push-interval-ms", "0"},
      error);
  // A failed start throws, so a constructed DemoSim always has a process, and Post, Get and
  // baseUrl use m_process without a check.
  if (!m_process) throw std::runtime_error("platform-sim: " + error);
}

std::string DemoSim::Post(const std::string& path, const std::string& body) const {
  const auto reply = test_support::LocalHttp(m_process->port(), "POST", path, body);
  // Any status but 200 throws with the path and code, so the test fails at the request rather than
  // parsing an error body.
  if (reply.status != 200) throw std::runtime_error("POST " + path + ": " + std::to_string(reply.status));
  return reply.body;
}

std::string DemoSim::Get(const std::string& path) const {
  const auto reply = test_support::LocalHttp(m_process->port(), "GET", path);
  if (reply.status != 200) throw std::runtime_error("GET " + path + ": " + std::to_string(reply.status));
  return reply.body;
}

namespace {

template <typename Visit>
void ForEachBox(const std::string& catalog, Visit visit) {
  // Json frees the tree on return. A parse failure gives null, cJSON_GetObjectItem on null gives
  // null, and the loops then run zero times.
  Json root(cJSON_Parse(catalog.c_str()));
  const cJSON* list = nullptr;
  cJSON_ArrayForEach(list, cJSON_GetObjectItem(root.get(), "lists")) {
    const cJSON* box = nullptr;
    cJSON_ArrayForEach(box, cJSON_GetObjectItem(list, "boxList")) visit(box);
  }
}

std::string Text(const cJSON* object, const char* key) {
  const cJSON* item = cJSON_GetObjectItem(object, key);
  // A missing or non-string value reads as empty text.
  return cJSON_IsString(item) ? item->valuestring : "";
}

int Number(const cJSON* object, const char* key) {
  const cJSON* item = cJSON_GetObjectItem(object, key);
  // A missing or non-number value reads as 0; valueint holds the number as an int.
  return cJSON_IsNumber(item) ? item->valueint : 0;
}

}  // namespace

std::vector<SimPoint> DemoSim::Points() const {
  std::vector<SimPoint> points;
  // The demo user's boxes are the first list's.
  ForEachBox(Get("/sim/catalog"), [&](const cJSON* box) {
    const cJSON* group = nullptr;
    cJSON_ArrayForEach(group, cJSON_GetObjectItem(box, "groups")) {
      const cJSON* point = nullptr;
      cJSON_ArrayForEach(point, cJSON_GetObjectItem(group, "points")) {
        SimPoint p;
        p.boxId = Number(box, "boxId");
        p.groupId = Number(group, "groupId");
        p.monitorId = Number(point, "monitorId");
        p.dataId = Number(point, "dataId");
        p.roleType = Number(point, "roleType");
        p.value = Text(point, "value");
        // Builds the item id as box.group.monitor_id. For example, box Pump, group A and monitor
        // Flow with id 7 give Pump.A.Flow_7.
        p.item = Text(box, "boxName") + "." + Text(group, "groupName") + "." + Text(point, "monitorName") + "_" +
                 std::to_string(p.monitorId);
        points.push_back(p);
      }
    }
  });
  return points;
}

std::vector<std::string> DemoSim::BoxItems() const {
  std::vector<std::string> items;
  // One state item per box: the box name plus a fixed suffix, in catalogue order.
  ForEachBox(Get("/sim/catalog"), [&](const cJSON* box) { items.push_back(Text(box, "boxName") + "_状态"); });
  return items;
}

test_support::RunResult Opcda(const std::vector<std::string>& args) {
  return test_support::RunProgram(test_support::BinPath("opcda"), args);
}

std::multiset<std::string> BrowseItems() {
  std::multiset<std::string> items;
  // The exit status of opcda is not checked; output that does not parse leaves root null, and the
  // result is an empty set.
  const auto run = Opcda({"--json", "browse", "--flat"});
  Json root(cJSON_Parse(run.out.c_str()));
  const cJSON* element = nullptr;
  cJSON_ArrayForEach(element, cJSON_GetObjectItem(root.get(), "elements")) {
    // Only leaves count, meaning elements whose branch flag is not true. The multiset keeps
    // duplicate ids, so an item served twice shows up in a comparison.
    if (!cJSON_IsTrue(cJSON_GetObjectItem(element, "branch"))) items.insert(Text(element, "itemId"));
  }
  return items;
}

Json ReadItems(const std::vector<std::string>& items) {
  std::vector<std::string> args{"--json", "read"};
  args.insert(args.end(), items.begin(), items.end());
  const auto run = Opcda(args);
  // The exit status is not checked; output that does not parse gives a null Json.
  return Json(cJSON_Parse(run.out.c_str()));
}

}  // namespace app_test
