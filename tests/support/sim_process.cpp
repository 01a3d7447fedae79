/*
 * Runs platform-sim as a child process on loopback with a fixed small catalogue and wraps its HTTP
 * control API. The constructor writes the catalogue JSON into a private temporary folder, passes
 * its path and port 0 ahead of the caller's arguments, and starts the tool through ToolProcess,
 * which reads back the port the tool chose. Get and Post send one request through LocalHttp to
 * that port and split the answer into status and body. GetOk and PostOk add a gtest expectation of
 * 200 and return only the body.
 */
#include "tests/support/sim_process.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace test_support {

namespace {

// One user and one box list with three boxes. Only box 3 has a group, holding points 5, 6 and 7
// with data types 104, 100 and 104 and values "1.5", "0" and "7". Boxes 8 and 15 have no groups,
// and box 15 has state 0.
constexpr const char* kCatalog = R"({"users":[{"alias":"chan","password":"pw","utype":1}],
 "lists":[{"boxList":[
  {"boxId":3,"boxName":"Box 3","state":1,"groups":[{"groupId":31,"groupName":"Hall","points":[
    {"monitorId":5,"monitorName":"Level","dataId":104,"digitCount":"5,1","addrType":1,"roleType":2,"value":"1.5","state":1},
    {"monitorId":6,"monitorName":"Valve","dataId":100,"digitCount":"1,0","addrType":0,"roleType":2,"value":"0","state":1},
    {"monitorId":7,"monitorName":"Count","dataId":104,"digitCount":"5,0","addrType":1,"roleType":2,"value":"7","state":1}]}]},
  {"boxId":8,"boxName":"Box 8","state":1,"groups":[]},
  {"boxId":15,"boxName":"Box 15","state":0,"groups":[]}]}]})";

}  // namespace

SimProcess::SimProcess(const std::vector<std::string>& args) {
  // Port 0 lets the tool pick a free port, which it then announces on stdout. m_dir is declared
  // before m_process, so the child is stopped before the folder holding its catalogue is removed.
  std::vector<std::string> all{"--port", "0", "--catalog", m_dir.write("catalog.json", kCatalog)};
  // The caller's arguments come after --port and --catalog.
  all.insert(all.end(), args.begin(), args.end());
  std::string error;
  m_process = ToolProcess::Start(BinPath("platform-sim"), all, error);
  // Start returns null on failure, with the reason in error.
  if (!m_process) throw std::runtime_error("platform-sim: " + error);
}

int SimProcess::Get(const std::string& path, std::string& reply) const {
  // Status is 0 when curl got no answer; reply is overwritten with whatever body arrived, possibly
  // nothing.
  const HttpReply answer = LocalHttp(m_process->port(), "GET", path);
  reply = answer.body;
  return static_cast<int>(answer.status);
}

int SimProcess::Post(const std::string& path, const std::string& body, std::string& reply) const {
  const HttpReply answer = LocalHttp(m_process->port(), "POST", path, body);
  reply = answer.body;
  return static_cast<int>(answer.status);
}

std::string SimProcess::GetOk(const std::string& path) const {
  std::string reply;
  // EXPECT rather than ASSERT: the test goes on and the body is still returned on a non-200
  // status, with the path and body in the failure message.
  EXPECT_EQ(Get(path, reply), 200) << path << ": " << reply;
  return reply;
}

std::string SimProcess::PostOk(const std::string& path, const std::string& body) const {
  std::string reply;
  EXPECT_EQ(Post(path, body, reply), 200) << path << ": " << reply;
  return reply;
}

}  // namespace test_support
