// A bridge under test: a program folder in a temporary folder (its own copy
// of the OPC library, log, user database), private XDG folders so the OPC
// server's socket and registry stay inside it, platform-sim with the demo
// catalogue, and opcda as the OPC client in another process.
#pragma once

#include <cjson/cJSON.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tool_process.h"

namespace app_test {

struct CJsonDeleter {
  void operator()(cJSON* json) const { cJSON_Delete(json); }
};
using Json = std::unique_ptr<cJSON, CJsonDeleter>;

// One point of the simulator's catalogue, with the OPC item name it gets.
struct SimPoint {
  int boxId;
  int groupId;
  int monitorId;
  int dataId;
  std::string item;
  std::string value;
  int roleType;
};

class BridgeFolder {
 public:
  // `library`: the file in the build's bin folder copied as libtagdepot.so
  // (empty: none).
  explicit BridgeFolder(const std::string& library = "libtagdepot.so");
  const std::string& path() const { return m_dir.path(); }
  std::string file(const std::string& name) const { return m_dir.file(name); }
  std::string log() const;
  // The OPC server's class lock in this folder's runtime folder.
  std::string classLockPath() const;

 private:
  test_support::TempDir m_dir{"bridge-test"};
};

class DemoSim {
 public:
  // platform-sim on a free port with the demo catalogue and no periodic pushes.
  DemoSim();
  std::string baseUrl() const { return m_process->baseUrl(); }
  std::string Post(const std::string& path, const std::string& body) const;
  std::string Get(const std::string& path) const;
  // Every point of the current catalogue, and the box state item names.
  std::vector<SimPoint> Points() const;
  std::vector<std::string> BoxItems() const;

 private:
  std::unique_ptr<test_support::ToolProcess> m_process;
};

// opcda with `args` (the environment's XDG folders select the server).
test_support::RunResult Opcda(const std::vector<std::string>& args);
// Item ids of every leaf that `opcda --json browse --flat` lists.
std::multiset<std::string> BrowseItems();
// `opcda --json read` of `items`: the parsed reply (null on failure).
Json ReadItems(const std::vector<std::string>& items);

}  // namespace app_test
