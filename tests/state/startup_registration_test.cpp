/*
 * Tests registering the program to start at login as a desktop autostart entry. The fixture points
 * XDG_CONFIG_HOME at a folder that does not yet exist, so each test starts with no entry, and it
 * restores the variable afterwards. The entry file's path is built here so the tests can read the
 * file directly.
 */
#include "state/startup_registration.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cbl/module_path.h"
#include "platform/autostart/autostart.h"
#include "tests/support/temp_dir.h"

namespace {

namespace autostart = platform::autostart;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Points XDG_CONFIG_HOME into a temporary folder for the test's duration.
class AutostartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An unset variable and an empty one differ, so m_hadValue records which it was and TearDown
    // either restores the old text or unsets the variable again.
    const char* old = std::getenv("XDG_CONFIG_HOME");
    if (old != nullptr) m_saved = old;
    m_hadValue = old != nullptr;
    setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  }
  void TearDown() override {
    if (m_hadValue) {
      setenv("XDG_CONFIG_HOME", m_saved.c_str(), 1);
    } else {
      unsetenv("XDG_CONFIG_HOME");
    }
  }

  test_support::TempDir folder;
  std::string config = folder.file("config");
  std::string entry = config + "/autostart/Kivasto.desktop";

 private:
  std::string m_saved;
  bool m_hadValue = false;
};

TEST_F(AutostartTest, RegisterAndRemoveThisProgram) {
  EXPECT_EQ(state::IsStartupRegistered(), 0);
  EXPECT_EQ(state::RemoveStartupRegistration(), 1);  // nothing to remove

  ASSERT_EQ(state::RegisterStartup(), 1);  // creates the missing folders
  EXPECT_EQ(state::IsStartupRegistered(), 1);
  const std::string program = cbl::ExecutablePath();
  // The expected file text below holds the path unquoted, which works only while the path has no
  // character that the Exec quoting would alter.
  ASSERT_EQ(program.find_first_of(" \"'\\$%"), std::string::npos) << "the build folder needs quoting: " << program;
  EXPECT_EQ(ReadFile(entry),
            "[Desktop Entry]\nType=Application\nName=Tagwell\nExec=" + program + " -auto\nTerminal=false\n");
  ASSERT_EQ(state::RegisterStartup(), 1);  // again: replaced, still one entry
  EXPECT_EQ(
      std::distance(std::filesystem::directory_iterator(config + "/autostart"), std::filesystem::directory_iterator()),
      1);

  EXPECT_EQ(state::RemoveStartupRegistration(), 1);
  EXPECT_EQ(state::IsStartupRegistered(), 0);
  EXPECT_FALSE(std::filesystem::exists(entry));
}

TEST_F(AutostartTest, AnEntryTheUserSwitchedOffIsNotRegistered) {
  std::filesystem::create_directories(config + "/autostart");
  // An entry marked Hidden=true counts as not registered, and registering again overwrites it.
  std::ofstream(entry) << "[Desktop Entry]\nType=Application\nExec=/opt/tagwell/tagwell -auto\nHidden=true\n";
  EXPECT_EQ(state::IsStartupRegistered(), 0);
  ASSERT_EQ(state::RegisterStartup(), 1);
  EXPECT_EQ(state::IsStartupRegistered(), 1);
}

TEST_F(AutostartTest, AFolderThatCannotBeWrittenAnswersZero) {
  std::filesystem::create_directories(config);
  // A file standing where the autostart folder belongs makes writing the entry fail.
  std::ofstream(config + "/autostart") << "not a folder";
  EXPECT_EQ(state::RegisterStartup(), 0);
  EXPECT_EQ(state::IsStartupRegistered(), 0);

  unsetenv("XDG_CONFIG_HOME");
  const char* home = std::getenv("HOME");
  const std::string savedHome = home != nullptr ? home : "";
  // With XDG_CONFIG_HOME unset the location falls back to HOME, and a relative HOME gives no path
  // at all. Registering and removing then both answer 0, unlike removing a missing entry, which
  // answers 1.
  setenv("HOME", "relative/home", 1);  // neither gives an absolute folder
  EXPECT_EQ(autostart::EntryPath("Kivasto"), "");
  EXPECT_EQ(state::RegisterStartup(), 0);
  EXPECT_EQ(state::RemoveStartupRegistration(), 0);
  if (home != nullptr) {
    setenv("HOME", savedHome.c_str(), 1);
  } else {
    unsetenv("HOME");
  }
}

TEST_F(AutostartTest, ProgramPathsAreQuotedForTheExecKey) {
  struct Case {
    std::string argument;
    std::optional<std::string> exec;
  };
  // The expected texts show the rules. A path with a space is wrapped in double quotes, and % is
  // doubled. Inside quotes a backslash goes before each double quote, $, ` and backslash, and then
  // every backslash is doubled again, so one backslash in the path ends up as four. A newline or a
  // byte that is not UTF-8 gives no argument.
  const std::vector<Case> cases = {
      {"/opt/tagwell/tagwell", "/opt/tagwell/tagwell"},
      {"-auto", "-auto"},
      {"/opt/my apps/tagwell", "\"/opt/my apps/tagwell\""},
      {"/opt/100%/tagwell", "/opt/100%%/tagwell"},
      {"/opt/a\"b$c`d/t", "\"/opt/a\\\\\"b\\\\$c\\\\`d/t\""},
      {"/opt/a\\b/t", "\"/opt/a\\\\\\\\b/t\""},
      {"/opt/数据/tagwell", "/opt/数据/tagwell"},
      {"/opt/a\nb", std::nullopt},
      {"/opt/\xff/t", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(autostart::detail::ExecArgument(c.argument), c.exec) << c.argument;

  EXPECT_EQ(autostart::Register("Kivasto", "Tagwell", "/opt/my apps/tagwell", "-auto"), 1);
  EXPECT_NE(ReadFile(entry).find("\nExec=\"/opt/my apps/tagwell\" -auto\n"), std::string::npos);
  // Register refuses a relative program path, a name holding a newline and an id that climbs out
  // of the folder.
  EXPECT_EQ(autostart::Register("Kivasto", "Tagwell", "relative/tagwell", "-auto"), 0);
  EXPECT_EQ(autostart::Register("Kivasto", "Tag\nwell", "/opt/tagwell", "-auto"), 0);
  EXPECT_EQ(autostart::Register("../Kivasto", "Tagwell", "/opt/tagwell", "-auto"), 0);
}

}  // namespace
