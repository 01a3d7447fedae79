// The cloud-fetch tool against platform-sim with the demo catalogue.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "tests/cloud/sim_fixture.h"

namespace cloud_test {
namespace {

// Outcome of one shell command: exitStatus stays -1 when popen fails or the child does not exit
// normally, for example when a signal ends it; out holds everything the command wrote to stdout.
struct RunResult {
  int exitStatus = -1;
  std::string out;
};

// Runs a command through the shell, stdout captured, stderr into `errFile`.
RunResult RunCommand(const std::string& command, const std::string& errFile) {
  RunResult result;
  // The shell performs the "2>" redirection, so errFile is overwritten on each run and later reads
  // of it show only that run's stderr.
  FILE* pipe = popen((command + " 2>" + errFile).c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[65536];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) result.out.append(buffer, n);
  // pclose waits for the child and returns its wait status, which WIFEXITED and WEXITSTATUS decode
  // into the tool's exit code.
  const int status = pclose(pipe);
  result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// Reads the whole file as raw bytes; a file that cannot be opened gives an empty string, so a
// later find on it simply fails its expectation.
std::string ReadFile(const std::string& path) {
  std::string text;
  if (FILE* file = std::fopen(path.c_str(), "rb")) {
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
    std::fclose(file);
  }
  return text;
}

class CloudFetchTool : public SimFixture {};

TEST_F(CloudFetchTool, PrintsTheDemoCatalogueAndFailsClearly) {
  ASSERT_NO_FATAL_FAILURE(startSimWithFile(std::string(TAGWELL_SOURCE_DIR) + "/tools/platform-sim/demo-catalog.json"));
  // Prefix shared by the runs against the live simulator; later runs differ only in their
  // credentials.
  const std::string tool =
      test_support::BinPath("cloud-fetch") + " --server " + m_sim->baseUrl() + " --log " + m_dir.file("fetch.log");
  const std::string errFile = m_dir.file("stderr.txt");

  const RunResult ok = RunCommand(tool + " --user demo --password demo123", errFile);
  ASSERT_EQ(ok.exitStatus, 0) << ReadFile(errFile);
  // stdout must be a single JSON document; if it does not parse, its first 200 characters are
  // printed.
  cJSON* root = cJSON_Parse(ok.out.c_str());
  ASSERT_NE(root, nullptr) << ok.out.substr(0, 200);
  const cJSON* boxes = cJSON_GetObjectItemCaseSensitive(root, "boxes");
  ASSERT_EQ(cJSON_GetArraySize(boxes), 4);
  const cJSON* firstBox = cJSON_GetArrayItem(boxes, 0);
  EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(firstBox, "boxId")->valueint, 1001);
  EXPECT_STREQ(cJSON_GetObjectItemCaseSensitive(firstBox, "boxName")->valuestring, "Pump station north");
  // Walks boxes, then groups, then points, counting every point and checking that each carries all
  // eleven keys; for dataId 1000 the "value" must come out as a JSON string.
  int points = 0;
  bool sawText = false;
  const cJSON* box;
  cJSON_ArrayForEach(box, boxes) {
    const cJSON* group;
    cJSON_ArrayForEach(group, cJSON_GetObjectItemCaseSensitive(box, "groups")) {
      const cJSON* point;
      cJSON_ArrayForEach(point, cJSON_GetObjectItemCaseSensitive(group, "points")) {
        ++points;
        for (const char* key : {"monitorId", "monitorName", "dataId", "addrType", "roleType", "intDigits", "fracDigits",
                                "state", "rawValue", "value", "strValue"}) {
          ASSERT_NE(cJSON_GetObjectItemCaseSensitive(point, key), nullptr) << key;
        }
        if (cJSON_GetObjectItemCaseSensitive(point, "dataId")->valueint == 1000) {
          sawText = true;
          EXPECT_TRUE(cJSON_IsString(cJSON_GetObjectItemCaseSensitive(point, "value")));
        }
      }
    }
  }
  EXPECT_EQ(points, 500);
  EXPECT_TRUE(sawText);
  cJSON_Delete(root);

  // Wrong credentials: exit status 2, nothing on stdout, and stderr names both the failing step
  // and its reason.
  const RunResult badPassword = RunCommand(tool + " --user demo --password wrong", errFile);
  EXPECT_EQ(badPassword.exitStatus, 2);
  EXPECT_TRUE(badPassword.out.empty());
  EXPECT_NE(ReadFile(errFile).find("login as demo"), std::string::npos) << ReadFile(errFile);
  EXPECT_NE(ReadFile(errFile).find("wrong user name or password"), std::string::npos) << ReadFile(errFile);

  addFault(R"({"path":"/box-data/api/hv-data/boxs","kind":"html500"})");
  // With a fault on the box-list path, login succeeds but the catalogue step fails, and the tool
  // exits with 3.
  const RunResult badFetch = RunCommand(tool + " --user demo --password demo123", errFile);
  EXPECT_EQ(badFetch.exitStatus, 3);
  EXPECT_NE(ReadFile(errFile).find("fetching the catalogue failed"), std::string::npos) << ReadFile(errFile);

  // Exit status 64 marks a server address the tool refuses; the https scheme alone is enough to
  // refuse it.
  const RunResult https =
      RunCommand(test_support::BinPath("cloud-fetch") + " --server https://127.0.0.1:1 --user demo", errFile);
  EXPECT_EQ(https.exitStatus, 64);
  EXPECT_NE(ReadFile(errFile).find("not an http:// address"), std::string::npos);
  // An address without a host cannot be split either.
  const RunResult noHost =
      RunCommand(test_support::BinPath("cloud-fetch") + " --server http://:18080 --user demo", errFile);
  EXPECT_EQ(noHost.exitStatus, 64);
  EXPECT_NE(ReadFile(errFile).find("not an http:// address"), std::string::npos);
}

}  // namespace
}  // namespace cloud_test
