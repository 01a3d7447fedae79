/*
 * Tests for the rotating log file: limit sets the path, a size floor and a backup count and
 * creates missing folders, and write and info append tagged, time-stamped lines. When a file
 * passes its size limit it is gzipped into the next numbered backup, and surplus backups are
 * removed lowest number first. Each test gets a fresh temporary folder, and the system's gzip
 * checks backups independently of the writer. WriteLog goes through the process-wide log set up
 * with ProcessLog, and one test shares a single log object among several threads.
 */
#include "cbl/log_file_base.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "cbl/process_log.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

class LogFileTest : public ::testing::Test {
 public:
  static std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
  }

 protected:
  std::string logPath() const { return dir + "/tagdepot.log"; }
  void touch(const std::string& name) const { std::ofstream(dir + "/" + name) << "x"; }
  bool exists(const std::string& name) const { return fs::exists(dir + "/" + name); }

  // Decompressed with the system's gzip, independent of our writer.
  static std::string gunzip(const std::string& path) {
    std::string out;
    FILE* pipe = popen(("gzip -dc '" + path + "'").c_str(), "r");
    if (pipe == nullptr) return out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    pclose(pipe);
    return out;
  }

  test_support::TempDir tempDir{"logtest"};
  const std::string dir = tempDir.path();
};

TEST_F(LogFileTest, LimitAppliesFloors) {
  struct Case {
    int32_t size, backups, wantSize, wantBackups;
  } cases[] = {{1000, 0, 32768, 1}, {32767, -5, 32768, 1}, {32768, 1, 32768, 1}, {50000, 7, 50000, 7}};
  for (const Case& c : cases) {
    cbl::CLogFileBase log;
    ASSERT_EQ(log.limit(logPath(), c.size, c.backups, 1), 0);
    EXPECT_EQ(log.maxSize(), c.wantSize) << c.size;
    EXPECT_EQ(log.maxBackups(), c.wantBackups) << c.backups;
  }
}

TEST_F(LogFileTest, LimitCreatesMissingFoldersAndAcceptsBackslashes) {
  cbl::CLogFileBase log;
  // Backslashes count as separators, and the stored path is absolute under the canonical folder:
  // dir\Log\deeper\service.log becomes canonical dir + /Log/deeper/service.log.
  ASSERT_EQ(log.limit(dir + "\\Log\\deeper\\service.log", 262144, 32, 1), 0);
  EXPECT_TRUE(fs::is_directory(dir + "/Log/deeper"));
  EXPECT_EQ(log.path(), fs::canonical(dir).string() + "/Log/deeper/service.log");
  EXPECT_EQ(log.info("hello"), 0);
  EXPECT_TRUE(fs::exists(dir + "/Log/deeper/service.log"));
}

TEST_F(LogFileTest, LimitFailsWhenFolderCannotBeCreated) {
  touch("plainfile");
  cbl::CLogFileBase log;
  EXPECT_EQ(log.limit(dir + "/plainfile/sub/x.log", 262144, 32, 1), -1);
}

TEST_F(LogFileTest, LineFormatAndLevelTags) {
  struct Case {
    int level, code;
    const char* tag;
  } cases[] = {{0, -1, "[INFO]"},   {1, -1, "[WARNING]"}, {2, -1, "[ERROR]"},
               {2, 5, "[ERROR:5]"}, {2, 0, "[ERROR:0]"},  {0, 5, "[INFO]"}};
  cbl::CLogFileBase log;
  ASSERT_EQ(log.limit(logPath(), 262144, 32, 1), 0);
  for (const Case& c : cases) {
    fs::remove(logPath());
    ASSERT_EQ(log.write(c.level, "InitData end.", c.code), 0);
    const std::string line = readFile(logPath());
    // The tag's brackets are escaped before it is joined to the pattern for the bracketed time
    // stamp and the message.
    const std::regex shape(std::regex_replace(std::string(c.tag), std::regex(R"([\[\]])"), R"(\$&)") +
                           R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] InitData end\.\n)");
    EXPECT_TRUE(std::regex_match(line, shape)) << c.level << "/" << c.code << ": " << line;
  }
}

TEST_F(LogFileTest, UnknownLevelWritesNothing) {
  cbl::CLogFileBase log;
  ASSERT_EQ(log.limit(logPath(), 262144, 32, 1), 0);
  // Levels outside 0 to 2 return non-zero and do not even create the file.
  EXPECT_NE(log.write(7, "never", -1), 0);
  EXPECT_NE(log.write(-1, "never", -1), 0);
  EXPECT_FALSE(fs::exists(logPath()));
}

TEST_F(LogFileTest, WriteLogMapsLevels) {
  ASSERT_EQ(cbl::ProcessLog().limit(logPath(), 262144, 32, 1), 0);
  cbl::WriteLog(0, "zero %d", 0);
  cbl::WriteLog(1, "one %s", "w");
  cbl::WriteLog(2, "two");
  cbl::WriteLog(3, "three");
  cbl::WriteLog(4, "four");
  cbl::WriteLog(5, "five");
  cbl::WriteLog(7, "seven");
  const std::string text = readFile(logPath());
  const std::regex stamp(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\])");
  // Levels 0, 1 and 2 become INFO, WARNING and ERROR, 3 and 4 are written as INFO, and 5 and 7 are
  // dropped.
  EXPECT_EQ(std::regex_replace(text, stamp, "[T]"),
            "[INFO][T] zero 0\n[WARNING][T] one w\n[ERROR][T] two\n[INFO][T] three\n[INFO][T] four\n");
  // A message longer than the formatting buffer arrives whole.
  fs::remove(logPath());
  const std::string longText(5000, 'x');
  cbl::WriteLog(0, "%s", longText.c_str());
  EXPECT_NE(readFile(logPath()).find(longText + "\n"), std::string::npos);
}

// Writes lines until one rotation has happened; returns the former file's bytes.
std::string WriteUntilRotation(cbl::CLogFileBase& log, const std::string& path) {
  std::string before;
  // The file disappears from its path at the moment of rotation, so the text read before the last
  // write is what it held just before the crossing line.
  for (int i = 0; i < 10000; ++i) {
    before = fs::exists(path) ? LogFileTest::readFile(path) : std::string();
    log.info("line " + std::to_string(i) + std::string(100, '.'));
    if (!fs::exists(path)) return before;
  }
  return {};
}

TEST_F(LogFileTest, RotationWritesGzipBackupOfTheWholeFile) {
  cbl::CLogFileBase log;
  // 1000 is below the floor, so rotation happens only past 32768 bytes, which is why the backup
  // holds at least that much.
  ASSERT_EQ(log.limit(logPath(), 1000, 32, 1), 0);
  const time_t start = time(nullptr);
  const std::string before = WriteUntilRotation(log, logPath());
  ASSERT_FALSE(before.empty());
  ASSERT_TRUE(exists("tagdepot.log.1.gz"));
  const std::string backup = dir + "/tagdepot.log.1.gz";

  EXPECT_EQ(std::system(("gzip -t '" + backup + "'").c_str()), 0);
  const std::string inflated = gunzip(backup);
  // The line that crossed the limit is the last line of the backup.
  EXPECT_GE(inflated.size(), 32768u);
  // The backup is the earlier text plus the one line that crossed the limit, about 140 bytes, so
  // under 200.
  EXPECT_LT(inflated.size() - before.size(), 200u);
  EXPECT_EQ(inflated.substr(0, before.size()), before);
  EXPECT_EQ(inflated.back(), '\n');

  const std::string raw = readFile(backup);
  ASSERT_GT(raw.size(), 18u);
  const unsigned char* b = reinterpret_cast<const unsigned char*>(raw.data());
  // Header checks: gzip magic, deflate method, no flags, zero extra flags and the OS byte; bytes 4
  // to 7 hold the modification time, little-endian, which must fall within the test's run.
  EXPECT_EQ(b[0], 0x1F);
  EXPECT_EQ(b[1], 0x8B);
  EXPECT_EQ(b[2], 8);
  EXPECT_EQ(b[3], 0);
  EXPECT_EQ(b[8], 0);
  EXPECT_EQ(b[9], 3);
  const time_t mtime = b[4] | b[5] << 8 | b[6] << 16 | static_cast<time_t>(b[7]) << 24;
  EXPECT_GE(mtime, start);
  EXPECT_LE(mtime, time(nullptr));
  const size_t end = raw.size();
  // The last four bytes of the trailer give the uncompressed length, little-endian, which must
  // equal the inflated text.
  const uint32_t length = b[end - 4] | b[end - 3] << 8 | b[end - 2] << 16 | static_cast<uint32_t>(b[end - 1]) << 24;
  EXPECT_EQ(length, inflated.size());

  // The next line starts a new file.
  log.info("after");
  EXPECT_LT(fs::file_size(logPath()), 100u);
}

TEST_F(LogFileTest, BackupNumberingAndSurplusRemoval) {
  struct Case {
    const char* name;
    std::vector<std::string> present;
    int maxBackups;
    std::string written;
    std::vector<std::string> gone;
  } cases[] = {
      {"gaps are not filled", {"tagdepot.log.5.gz", "tagdepot.log.9.gz"}, 32, "tagdepot.log.10.gz", {}},
      {"a suffixed name counts", {"tagdepot.log.7.gz.old"}, 32, "tagdepot.log.8.gz", {}},
      {"other names do not count",
       {"tagdepotXlog.4.gz", "service.log.6.gz", "tagdepot.log.gz"},
       32,
       "tagdepot.log.1.gz",
       {}},
      {"one backup kept", {"tagdepot.log.1.gz"}, 1, "tagdepot.log.2.gz", {"tagdepot.log.1.gz"}},
  };
  // A new backup is numbered one past the highest existing one and gaps are left alone; a name
  // with a further suffix still counts, other names do not, and when the count would pass
  // maxBackups the lowest numbers are removed.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir);
    fs::create_directory(dir);
    for (const std::string& name : c.present) touch(name);
    cbl::CLogFileBase log;
    ASSERT_EQ(log.limit(logPath(), 32768, c.maxBackups, 1), 0);
    WriteUntilRotation(log, logPath());
    EXPECT_TRUE(exists(c.written));
    for (const std::string& name : c.gone) EXPECT_FALSE(exists(name)) << name;
  }
}

TEST_F(LogFileTest, ThirtyTwoBackupsAndARotation) {
  // With 32 backups and a limit of 32, the new backup 33 goes over, so the lowest, 1, is deleted
  // and 2 to 32 stay.
  for (int n = 1; n <= 32; ++n) touch("tagdepot.log." + std::to_string(n) + ".gz");
  cbl::CLogFileBase log;
  ASSERT_EQ(log.limit(logPath(), 32768, 32, 1), 0);
  WriteUntilRotation(log, logPath());
  EXPECT_TRUE(exists("tagdepot.log.33.gz"));
  EXPECT_FALSE(exists("tagdepot.log.1.gz"));
  for (int n = 2; n <= 32; ++n) EXPECT_TRUE(exists("tagdepot.log." + std::to_string(n) + ".gz")) << n;
}

TEST_F(LogFileTest, LimitRemovesSurplusLowestFirstAndListsBackups) {
  for (int n : {2, 4, 6, 8, 10}) touch("tagdepot.log." + std::to_string(n) + ".gz");
  cbl::CLogFileBase log;
  // limit prunes on its own, before any rotation: of 2, 4, 6, 8 and 10 only 8 and 10 remain,
  // listed in a map from number to full path.
  ASSERT_EQ(log.limit(logPath(), 32768, 2, 1), 0);
  std::map<int, std::string> backups;
  ASSERT_TRUE(log.listBackupFiles(backups));
  ASSERT_EQ(backups.size(), 2u);
  EXPECT_EQ(backups.begin()->first, 8);
  EXPECT_EQ(backups.rbegin()->second, log.path() + ".10.gz");
}

TEST_F(LogFileTest, FileNameWithPatternCharacters) {
  // Parentheses, plus signs and brackets in the name have to be taken literally when backups are
  // found.
  const std::string path = dir + "/svc(1)+[a].log";
  std::ofstream(path + ".3.gz") << "x";
  cbl::CLogFileBase log;
  ASSERT_EQ(log.limit(path, 32768, 32, 1), 0);
  std::map<int, std::string> backups;
  ASSERT_TRUE(log.listBackupFiles(backups));
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(backups.begin()->first, 3);
}

TEST_F(LogFileTest, ConcurrentWritersLoseAndInterleaveNothing) {
  cbl::CLogFileBase log;
  // A backup limit of 1000 keeps every rotated file, so all the lines can be put back together
  // from the backups and the current file.
  ASSERT_EQ(log.limit(logPath(), 32768, 1000, 1), 0);
  constexpr int kThreads = 8, kLines = 1500;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&log, t] {
      for (int i = 0; i < kLines; ++i) log.info("writer " + std::to_string(t) + " line " + std::to_string(i) + " end");
    });
  }
  for (std::thread& w : writers) w.join();

  std::string all;
  std::map<int, std::string> backups;
  ASSERT_TRUE(log.listBackupFiles(backups));
  EXPECT_GE(backups.size(), 5u);
  // The map is ordered by number, so backups are read oldest first and the live file is added
  // last.
  for (const auto& [n, file] : backups) all += gunzip(file);
  all += readFile(logPath());

  std::multiset<std::string> seen;
  std::istringstream lines(all);
  const std::regex shape(R"(\[INFO\]\[[^\]]+\] (writer \d+ line \d+) end)");
  std::string line;
  while (std::getline(lines, line)) {
    std::smatch m;
    // Each line has to match as a whole, which fails if text from two writers mixes within one
    // line.
    ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
    seen.insert(m[1].str());
  }
  // The total equals the number of lines written, and each sampled line appears exactly once, so
  // none was lost or duplicated.
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kLines; i += 97) {
      EXPECT_EQ(seen.count("writer " + std::to_string(t) + " line " + std::to_string(i)), 1u);
    }
  }
}

}  // namespace
