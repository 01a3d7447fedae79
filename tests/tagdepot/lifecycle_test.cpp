// The library's load and unload steps and its exports, through the real
// libtagdepot.so loaded with dlopen.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <set>

#include "platform/ini/ini_file.h"
#include "tests/support/tagdepot_host.h"
#include "tests/support/temp_dir.h"

namespace tagdepot_test {
namespace {

// Each test gets a fresh temporary folder. The host is built in Load, so a test can choose its
// sevconf first. Members are destroyed in reverse order, so the host goes before the folder.
class Lifecycle : public ::testing::Test {
 protected:
  void Load(const std::string& sevconf = "") {
    host = std::make_unique<TagdepotHost>(folder.path(), sevconf);
    // A failed load fails the test with dlerror's text or the name of the missing export.
    ASSERT_TRUE(host->load()) << host->error();
  }
  // Box B1 (id 100) with group G1 holding points 7 and 3, box B2 (id 200)
  // without groups.
  static BoxInfoList SmallCatalogue() {
    BoxInfoList catalogue;
    BoxInfo& b1 = AddBox(catalogue, 100, L"B1");
    MPGroupInfo& g1 = AddGroup(b1, 1, L"G1");
    // Both points take MakePoint's defaults, addrType 1 and roleType 3.
    AddPoint(g1, MakePoint(7, L"Seven", 204));
    AddPoint(g1, MakePoint(3, L"Three", 104));
    AddBox(catalogue, 200, L"B2", 0);
    return catalogue;
  }

  test_support::TempDir folder;
  std::unique_ptr<TagdepotHost> host;
};

TEST_F(Lifecycle, FirstLoadRegistersTheServerAndSetsInit) {
  Load();
  // The first load without a sevconf writes INIT=1 under [DRIVER] and records the copy's path in
  // the registry file under the private data folder.
  EXPECT_EQ(platform::ini::ReadProfileInt(host->sevconfPath(), "DRIVER", "INIT", 0), 1);
  const std::string registry = ReadFile(host->registryPath());
  EXPECT_NE(registry.find("ZARNO.TAGDEPOT.DLL"), std::string::npos) << registry;
  EXPECT_NE(registry.find(host->libraryPath()), std::string::npos) << registry;
  // Log lines are counted after unload, so the detach line has been written too.
  host->unload();

  std::string log = host->logText();
  EXPECT_EQ(CountLines(log, "============================START======================================", "[INFO]"), 1);
  EXPECT_EQ(CountLines(log, "DllMAin(process_attach)"), 1);
  EXPECT_EQ(CountLines(log, "DllRegister(" + host->libraryPath() + ")"), 1);
  EXPECT_EQ(CountLines(log, "DllMAin(process_detach)"), 1);

  // The flag is set now: the next load registers nothing.
  ASSERT_TRUE(host->load()) << host->error();
  host->unload();
  // After the second load, the attach count rises to 2 while the register line stays at 1.
  log = host->logText();
  EXPECT_EQ(CountLines(log, "DllMAin(process_attach)"), 2);
  EXPECT_EQ(CountLines(log, "DllRegister(" + host->libraryPath() + ")"), 1);
}

TEST_F(Lifecycle, InitAlreadySetRegistersNothingAndLeavesTheFile) {
  // With INIT already 1, the file must come back byte for byte, and no registry file appears, so
  // ReadFile finds nothing.
  const std::string sevconf = "[SERVER]\nURL=http://127.0.0.1\n[DRIVER]\nINIT=1\n";
  Load(sevconf);
  host->unload();
  EXPECT_EQ(ReadFile(host->sevconfPath()), sevconf);
  EXPECT_EQ(ReadFile(host->registryPath()), "");
  EXPECT_EQ(CountLines(host->logText(), "DllMAin(process_attach)"), 1);
  EXPECT_EQ(host->logText().find("DllRegister("), std::string::npos);
}

TEST_F(Lifecycle, OnlyTheSevenExportsAreVisible) {
  Load();
  // nm -D --defined-only lists only symbols the library defines, not those it imports.
  const std::string command = "nm -D --defined-only '" + host->libraryPath() + "'";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::set<std::string> exported;
  char line[512];
  while (fgets(line, sizeof line, pipe) != nullptr) {
    char type = 0;
    char name[400] = {};
    // "<address> <type> <name>"
    if (sscanf(line, "%*s %c %399s", &type, name) == 2 && (type == 'T' || type == 'W' || type == 'D' || type == 'B')) {
      exported.insert(name);
    }
  }
  // pclose returns nm's exit status; nonzero means the listing itself failed.
  ASSERT_EQ(pclose(pipe), 0);
  const std::set<std::string> expected = {"InitData",  "StartServer", "CloseServer", "SetCallBack",
                                          "WriteData", "ReadData",    "GetConnNum"};
  EXPECT_EQ(exported, expected);
}

TEST_F(Lifecycle, InitDataBuildsOnceAndRefusesASecondService) {
  Load();
  // No client connects in this test, so the count is 0 both before and after InitData.
  EXPECT_EQ(host->GetConnNum(), 0);
  BoxInfoList catalogue = SmallCatalogue();
  ASSERT_EQ(host->InitData(&catalogue), 0);
  EXPECT_EQ(host->GetConnNum(), 0);
  // A second InitData on the same host returns 3; ReadData and CloseServer still return 0
  // afterwards.
  EXPECT_EQ(host->InitData(&catalogue), 3);
  EXPECT_EQ(host->ReadData(), 0);
  EXPECT_EQ(host->CloseServer(), 0);

  const std::string log = host->logText();
  EXPECT_EQ(CountLines(log, "CreateOPCFlag insert"), 2);  // the second InitData finds every key taken
  EXPECT_EQ(CountLines(log, "InitServerData loAddRealTag_aW"), 4);
  EXPECT_EQ(CountLines(log, "Driver already initialized!", "[ERROR]"), 1);
  EXPECT_EQ(CountLines(log, "InitServerData() failed. Exiting...", "[ERROR]"), 1);
  EXPECT_EQ(CountLines(log, "loCreate()=0", "[ERROR]"), 1);
  EXPECT_EQ(CountLines(log, "InitData end"), 1);
}

TEST_F(Lifecycle, ASecondServerOfTheClassIsRefusedAndStillCloses) {
  Load();
  BoxInfoList catalogue = SmallCatalogue();
  ASSERT_EQ(host->InitData(&catalogue), 0);

  // Another copy of the library whose class socket is already served.
  test_support::TempDir otherFolder;
  // The constructor pointed XDG_RUNTIME_DIR at the other folder. Resetting it to the first
  // folder's run directory makes the second copy use the run folder where the first one's class
  // socket is already served.
  TagdepotHost other(otherFolder.path(), "[DRIVER]\nINIT=1\n");
  setenv("XDG_RUNTIME_DIR", (folder.path() + "/run").c_str(), 1);
  ASSERT_TRUE(other.load()) << other.error();
  // The second copy's InitData returns 4, and its log records that class registration failed.
  EXPECT_EQ(other.InitData(&catalogue), 4);
  EXPECT_EQ(other.GetConnNum(), 0);
  EXPECT_EQ(other.CloseServer(), 0);  // never started: returns without waiting
  const std::string log = other.logText();
  EXPECT_EQ(CountLines(log, "CoRegisterClassObject() failed. Exiting...", "[ERROR]"), 1);
  EXPECT_EQ(CountLines(log, "CloseServer end"), 1);
  // The first host still closes with 0 after the refused second copy.
  EXPECT_EQ(host->CloseServer(), 0);
}

TEST_F(Lifecycle, WriteDataResultsByKind) {
  Load();
  BoxInfoList catalogue = SmallCatalogue();
  ASSERT_EQ(host->InitData(&catalogue), 0);

  MPInfoMap values;
  MPInfo v3 = MakePoint(3, L"Three", 104);
  v3.state = 1;
  values[3] = v3;
  // Id 99 has no tag. WriteData of kind 0 still returns 0, and one success line is logged for the
  // two entries.
  values[99] = MakePoint(99, L"NoSuchTag", 104);
  EXPECT_EQ(host->WriteData(&values, 0, nullptr), 0);
  EXPECT_EQ(CountLines(host->logText(), "WriteData SetFlagValueForType success"), 1);

  MPInfoMap none;
  // Kind 7 with an empty map returns 0.
  EXPECT_EQ(host->WriteData(&none, 7, &catalogue), 0);

  // Two new points and one already present: both new ones added, one rebuild.
  MPInfoMap added;
  for (int32_t id : {3, 11, 12}) {
    MPInfo point = MakePoint(id, L"New", 204);
    point.boxId = 100;
    SetFixedText(point.groupName, L"G1");
    added[id] = point;
  }
  // Kind 1 returns 1 when it adds at least one point. Repeating it with all three ids already
  // present returns 0.
  EXPECT_EQ(host->WriteData(&added, 1, &catalogue), 1);
  EXPECT_EQ(host->WriteData(&added, 1, &catalogue), 0);

  // Deleting two points; an unknown key deletes nothing.
  MPInfoMap deleted;
  deleted[11] = MakePoint(11, L"", 0);
  deleted[12] = MakePoint(12, L"", 0);
  // Kind 3 returns 3 when it deletes. The repeat finds neither id and returns 0.
  EXPECT_EQ(host->WriteData(&deleted, 3, &catalogue), 3);
  EXPECT_EQ(host->WriteData(&deleted, 3, &catalogue), 0);

  EXPECT_EQ(host->CloseServer(), 0);
  const std::string log = host->logText();
  // Six WriteData calls each log a start and an end; the two UpdataServerData lines match the two
  // calls that changed the point set.
  EXPECT_EQ(CountLines(log, "WriteData start"), 6);
  EXPECT_EQ(CountLines(log, "WriteData end"), 6);
  EXPECT_EQ(CountLines(log, "UpdataServerData"), 2);
  // Adds and deletes reach the live service: nothing is rebuilt.
  EXPECT_EQ(CountLines(log, "loCreate()=0", "[INFO]"), 0);
}

// Configuration pushes outside InitData .. CloseServer change the table but
// never create a service: one made early would make InitData fail, one made
// after the close would outlive it.
TEST_F(Lifecycle, ConfigurationPushesOutsideServingCreateNoService) {
  Load();
  BoxInfoList catalogue = SmallCatalogue();
  // Builds a one-point map for box 100, group G1, like the adds in the previous test.
  const auto added = [&](int32_t id) {
    MPInfoMap points;
    MPInfo point = MakePoint(id, L"Early", 204);
    point.boxId = 100;
    SetFixedText(point.groupName, L"G1");
    points[id] = point;
    return points;
  };
  MPInfoMap early = added(40);
  // Added before InitData, with no service yet, the push still returns 1.
  EXPECT_EQ(host->WriteData(&early, 1, &catalogue), 1);
  ASSERT_EQ(host->InitData(&catalogue), 0);
  EXPECT_EQ(CountLines(host->logText(), "InitServerData loAddRealTag_aW"), 5);  // the early point is served too
  EXPECT_EQ(host->CloseServer(), 0);

  MPInfoMap late = added(41);
  // After CloseServer, an add and a delete still return 1 and 3. The single loCreate and loDelete
  // lines below show that neither call made a service.
  EXPECT_EQ(host->WriteData(&late, 1, &catalogue), 1);
  EXPECT_EQ(host->WriteData(&early, 3, &catalogue), 3);
  host->unload();
  const std::string log = host->logText();
  EXPECT_EQ(CountLines(log, "loCreate()=0"), 1);
  EXPECT_EQ(CountLines(log, "loDelete()=0"), 1);
}

TEST_F(Lifecycle, CloseServerReturnsWhenNobodyAnswers) {
  Load();
  // Never initialised, never started.
  EXPECT_EQ(host->CloseServer(), 0);
  BoxInfoList catalogue = SmallCatalogue();
  ASSERT_EQ(host->InitData(&catalogue), 0);
  // Initialised, not started: nobody answers the close request.
  EXPECT_EQ(host->CloseServer(), 0);
  const std::string log = host->logText();
  // Both closes log their end line and END banner, even the first with nothing to close. loDelete
  // appears once, for the service InitData made, and "simulate start" never appears because
  // StartServer was never called.
  EXPECT_EQ(CountLines(log, "CloseServer end"), 2);
  EXPECT_EQ(CountLines(log, "============================END======================================", "[INFO]"), 2);
  EXPECT_EQ(CountLines(log, "loDelete()=0"), 1);
  EXPECT_EQ(log.find("simulate start"), std::string::npos);
}

TEST_F(Lifecycle, CloseServerEndsTheUpdateThreadAndTheService) {
  Load();
  BoxInfoList catalogue = SmallCatalogue();
  ASSERT_EQ(host->InitData(&catalogue), 0);
  // StartServer runs the update thread; its "simulate start" and "simulate end" lines bracket the
  // run that CloseServer ends.
  EXPECT_EQ(host->StartServer(), 0);
  EXPECT_EQ(host->CloseServer(), 0);
  const std::string log = host->logText();
  EXPECT_EQ(CountLines(log, "simulate start"), 1);
  EXPECT_EQ(CountLines(log, "simulate end"), 1);
  EXPECT_EQ(CountLines(log, "loDelete()=0"), 1);
  EXPECT_EQ(CountLines(log, "CloseServer end"), 1);
}

TEST_F(Lifecycle, UnloadWithoutCloseServerStopsEverything) {
  Load();
  BoxInfoList catalogue = SmallCatalogue();
  ASSERT_EQ(host->InitData(&catalogue), 0);
  EXPECT_EQ(host->StartServer(), 0);
  host->unload();  // no CloseServer: the unload ends the thread and the service itself
  const std::string log = host->logText();
  EXPECT_EQ(CountLines(log, "DllMAin(process_detach)"), 1);
  // Unloading alone ends the update thread and deletes the service, each logged once.
  EXPECT_EQ(CountLines(log, "simulate end"), 1);
  EXPECT_EQ(CountLines(log, "loDelete()=0"), 1);
}

}  // namespace
}  // namespace tagdepot_test
