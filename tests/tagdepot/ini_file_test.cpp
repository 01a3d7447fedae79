/*
 * Tests the INI helpers on text and on files. FindValue takes keys only from the requested
 * section, matching names case-insensitively and ignoring surrounding spaces. ReadProfileInt falls
 * back to its default only when the file or key is missing. WriteProfileString edits a file in
 * place and refuses text that would break its line structure. A file over the size limit is
 * neither read nor rewritten.
 */
#include "platform/ini/ini_file.h"

#include <gtest/gtest.h>

#include <fstream>

#include "tagdepot_host.h"

namespace {

using namespace platform::ini;
using tagdepot_test::ReadFile;
using tagdepot_test::TempFolder;

TEST(IniFile, FindsKeysOfTheRightSectionOnly) {
  const std::string text = "; comment\n[OTHER]\nINIT=5\n[ driver ]\n# INIT=9\n  init = 7 \r\nX=\n[LAST]\nINIT=8";
  // "[ driver ]" matches DRIVER and "  init = 7 \r" yields 7 once trimmed; "# INIT=9" is a comment
  // and is skipped.
  EXPECT_EQ(FindValue(text, "DRIVER", "INIT"), "7");
  EXPECT_EQ(FindValue(text, "DRIVER", "X"), "");
  EXPECT_EQ(FindValue(text, "LAST", "INIT"), "8");
  // A missing key gives nullopt, whereas the present but empty X gives an empty string.
  EXPECT_EQ(FindValue(text, "DRIVER", "MISSING"), std::nullopt);
  EXPECT_EQ(FindValue(text, "NONE", "INIT"), std::nullopt);
  EXPECT_EQ(FindValue("INIT=1\n", "DRIVER", "INIT"), std::nullopt);  // keys before any section
}

TEST(IniFile, ReadIntDefaultsAndNonNumbers) {
  TempFolder folder;
  const std::string path = folder.path() + "/a.ini";
  EXPECT_EQ(ReadProfileInt(path, "DRIVER", "INIT", 42), 42);  // no file
  std::ofstream(path) << "[DRIVER]\nINIT=abc\nBIG=99999999999\nNEG=-12x\n";
  // A present key that is not a number reads as 0, not as the default. A value too large for int
  // also reads as 0, and a leading number such as "-12x" reads as -12.
  EXPECT_EQ(ReadProfileInt(path, "DRIVER", "INIT", 42), 0);
  EXPECT_EQ(ReadProfileInt(path, "DRIVER", "BIG", 42), 0);
  EXPECT_EQ(ReadProfileInt(path, "DRIVER", "NEG", 42), -12);
  EXPECT_EQ(ReadProfileInt(path, "DRIVER", "NONE", 42), 42);
}

TEST(IniFile, WriteCreatesReplacesAndKeepsOtherLines) {
  TempFolder folder;
  const std::string path = folder.path() + "/a.ini";
  ASSERT_TRUE(WriteProfileString(path, "DRIVER", "INIT", "1"));
  EXPECT_EQ(ReadFile(path), "[DRIVER]\nINIT=1\n");

  std::ofstream(path) << "; keep\n[A]\nx=1\n[driver]\nINIT=0\nY=2\n[B]\nz=3\n";
  // The existing INIT is replaced on its own line, NEW is appended at the end of its section
  // before [B], and the new section C goes at the end of the file; the header keeps its lower
  // case.
  ASSERT_TRUE(WriteProfileString(path, "DRIVER", "INIT", "1"));
  ASSERT_TRUE(WriteProfileString(path, "DRIVER", "NEW", "n"));
  ASSERT_TRUE(WriteProfileString(path, "C", "k", "v"));
  EXPECT_EQ(ReadFile(path), "; keep\n[A]\nx=1\n[driver]\nINIT=1\nY=2\nNEW=n\n[B]\nz=3\n[C]\nk=v\n");

  // Newlines in the key or value, and a ']' in the section name, are refused, as is a file in a
  // folder that does not exist.
  EXPECT_FALSE(WriteProfileString(path, "DRIVER", "IN\nIT", "1"));
  EXPECT_FALSE(WriteProfileString(path, "DRIVER", "INIT", "1\n[X]"));
  EXPECT_FALSE(WriteProfileString(path, "DRI]VER", "INIT", "1"));
  EXPECT_FALSE(WriteProfileString(folder.path() + "/missing/a.ini", "DRIVER", "INIT", "1"));
}

TEST(IniFile, OversizedFileIsUnreadableAndNotOverwritten) {
  TempFolder folder;
  const std::string path = folder.path() + "/big.ini";
  // The 16 bytes of "[DRIVER]\nINIT=1\n" plus kMaxIniFileSize padding put the file just over the
  // limit.
  std::ofstream(path) << "[DRIVER]\nINIT=1\n" << std::string(kMaxIniFileSize, ';');
  EXPECT_EQ(ReadProfileInt(path, "DRIVER", "INIT", 5), 5);
  EXPECT_FALSE(WriteProfileString(path, "DRIVER", "INIT", "2"));
  // The unchanged size shows the refused write left the file as it was.
  EXPECT_EQ(ReadFile(path).size(), kMaxIniFileSize + 16);
}

}  // namespace
