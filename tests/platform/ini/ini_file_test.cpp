/*
 * Tests the INI helpers at two levels. Functions over INI text find a value, list section names or
 * keys, or return the text without one key. File functions read an int, write a string or delete a
 * key on disk. Section and key names match case-insensitively, with surrounding spaces trimmed,
 * and lines starting with ';' or '#' are skipped. A file beyond kMaxIniFileSize reads as absent,
 * and a refused write or delete leaves the file as it was.
 */
#include "platform/ini/ini_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/support/tagdepot_host.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace platform::ini;
using tagdepot_test::ReadFile;
using test_support::TempDir;

TEST(IniFile, FindsKeysOfTheRightSectionOnly) {
  // Covers a comment line, a header with inner spaces, a '#' comment, an indented key, a CRLF line
  // end, an empty value and a last line without a newline.
  const std::string text = "; comment\n[OTHER]\nINIT=5\n[ driver ]\n# INIT=9\n  init = 7 \r\nX=\n[LAST]\nINIT=8";
  // The match ignores case and surrounding spaces, and the \r of the CRLF is not part of the
  // value.
  EXPECT_EQ(FindValue(text, "DRIVER", "INIT"), "7");
  // A key that is present with nothing after = gives an empty string, which differs from the
  // nullopt of a missing key.
  EXPECT_EQ(FindValue(text, "DRIVER", "X"), "");
  EXPECT_EQ(FindValue(text, "LAST", "INIT"), "8");
  EXPECT_EQ(FindValue(text, "DRIVER", "MISSING"), std::nullopt);
  EXPECT_EQ(FindValue(text, "NONE", "INIT"), std::nullopt);
  EXPECT_EQ(FindValue("INIT=1\n", "DRIVER", "INIT"), std::nullopt);  // keys before any section
}

TEST(IniFile, ReadIntDefaultsAndNonNumbers) {
  TempDir folder;
  const std::string path = folder.path() + "/a.ini";
  EXPECT_EQ(ReadProfileInt(path, "DRIVER", "INIT", 42), 42);  // no file
  std::ofstream(path) << "[DRIVER]\nINIT=abc\nBIG=99999999999\nNEG=-12x\n";
  // A key that is present but not a number reads as 0, not as the default; the default is used
  // only for a missing file or key.
  EXPECT_EQ(ReadProfileInt(path, "DRIVER", "INIT", 42), 0);
  // A value beyond int range also reads as 0.
  EXPECT_EQ(ReadProfileInt(path, "DRIVER", "BIG", 42), 0);
  // Digits are used up to the first non-digit, so "-12x" gives -12.
  EXPECT_EQ(ReadProfileInt(path, "DRIVER", "NEG", 42), -12);
  EXPECT_EQ(ReadProfileInt(path, "DRIVER", "NONE", 42), 42);
}

TEST(IniFile, WriteCreatesReplacesAndKeepsOtherLines) {
  TempDir folder;
  const std::string path = folder.path() + "/a.ini";
  ASSERT_TRUE(WriteProfileString(path, "DRIVER", "INIT", "1"));
  // Writing to a missing file creates it with the section header and the key.
  EXPECT_EQ(ReadFile(path), "[DRIVER]\nINIT=1\n");

  std::ofstream(path) << "; keep\n[A]\nx=1\n[driver]\nINIT=0\nY=2\n[B]\nz=3\n";
  // The existing [driver] section matches case-insensitively, its header is kept as written, and
  // INIT is replaced on its own line.
  ASSERT_TRUE(WriteProfileString(path, "DRIVER", "INIT", "1"));
  // A new key goes at the end of its section, before [B], not at the end of the file.
  ASSERT_TRUE(WriteProfileString(path, "DRIVER", "NEW", "n"));
  // A section that does not exist is appended at the end of the file.
  ASSERT_TRUE(WriteProfileString(path, "C", "k", "v"));
  EXPECT_EQ(ReadFile(path), "; keep\n[A]\nx=1\n[driver]\nINIT=1\nY=2\nNEW=n\n[B]\nz=3\n[C]\nk=v\n");

  // A newline in a key or value, or ']' in a section name, is refused, so a write cannot add lines
  // or sections. A missing folder is not created either.
  EXPECT_FALSE(WriteProfileString(path, "DRIVER", "IN\nIT", "1"));
  EXPECT_FALSE(WriteProfileString(path, "DRIVER", "INIT", "1\n[X]"));
  EXPECT_FALSE(WriteProfileString(path, "DRI]VER", "INIT", "1"));
  EXPECT_FALSE(WriteProfileString(folder.path() + "/missing/a.ini", "DRIVER", "INIT", "1"));
}

TEST(IniFile, OversizedFileIsUnreadableAndNotOverwritten) {
  TempDir folder;
  const std::string path = folder.path() + "/big.ini";
  // The header and key take 16 bytes, so the file is kMaxIniFileSize + 16 bytes long.
  std::ofstream(path) << "[DRIVER]\nINIT=1\n" << std::string(kMaxIniFileSize, ';');
  // The oversized file reads as absent: the default comes back even though INIT=1 is in it.
  EXPECT_EQ(ReadProfileInt(path, "DRIVER", "INIT", 5), 5);
  EXPECT_FALSE(WriteProfileString(path, "DRIVER", "INIT", "2"));
  // The refused write left the file at its original size.
  EXPECT_EQ(ReadFile(path).size(), kMaxIniFileSize + 16);
}

TEST(IniFile, SectionNamesAndKeysInFileOrderEachOnce) {
  const std::string text =
      "k0=before any section\n[ModBus]\nNAME=m\n; NOTE=comment\nDRIVER = d \n=no "
      "name\n[s7]\nX=1\n[MODBUS]\nname=again\n"
      "PORT=502\n[]\n";
  // Names come in first-seen order. The later repeat in different case is dropped, and the empty
  // [] section is kept.
  EXPECT_EQ(SectionNamesOf(text), (std::vector<std::string>{"ModBus", "s7", ""}));
  // Keys from both spellings of the section are merged in file order and trimmed. The repeated
  // name key, the comment and the line with an empty name are left out.
  EXPECT_EQ(KeysOf(text, "modbus"), (std::vector<std::string>{"NAME", "DRIVER", "PORT"}));
  EXPECT_EQ(KeysOf(text, "S7"), std::vector<std::string>{"X"});
  EXPECT_TRUE(KeysOf(text, "none").empty());
  EXPECT_TRUE(SectionNamesOf("no sections\n").empty());
}

TEST(IniFile, WithoutKeyDropsOnlyTheFirstLineOfTheKey) {
  const std::string text = "[A]\nNAME=a\n[B]\n; c\nname=1\nNAME=2\nX=3\n";
  // Only the first line in [B] that matches the key case-insensitively is removed; the later one
  // and the comment stay.
  EXPECT_EQ(WithoutKey(text, "b", "Name"), "[A]\nNAME=a\n[B]\n; c\nNAME=2\nX=3\n");
  // nullopt for a missing key or section tells callers there is nothing to rewrite.
  EXPECT_EQ(WithoutKey(text, "B", "MISSING"), std::nullopt);
  EXPECT_EQ(WithoutKey(text, "C", "NAME"), std::nullopt);
}

TEST(IniFile, DeleteKeyRewritesTheFileOrLeavesIt) {
  TempDir folder;
  const std::string path = folder.path() + "/p.ini";
  // Deleting from a missing file succeeds without creating the file.
  EXPECT_TRUE(DeleteProfileKey(path, "P", "NAME"));  // no file: nothing to delete, nothing created
  EXPECT_EQ(access(path.c_str(), F_OK), -1);

  std::ofstream(path) << "[P]\nNAME=n\nDRIVER=d\n[Q]\nNAME=q\n";
  EXPECT_TRUE(DeleteProfileKey(path, "P", "NAME"));
  EXPECT_EQ(ReadSectionKeys(path, "P"), std::vector<std::string>{"DRIVER"});
  EXPECT_EQ(ReadSectionNames(path), (std::vector<std::string>{"P", "Q"}));
  // Deleting a key that is already gone still returns true and leaves the file unchanged.
  EXPECT_TRUE(DeleteProfileKey(path, "P", "NAME"));  // already gone
  EXPECT_EQ(ReadFile(path), "[P]\nDRIVER=d\n[Q]\nNAME=q\n");

  // Names that could not be written back are not deleted either.
  std::ofstream(path) << "[P=1]\nNAME=n\n[Q]\nA]B=1\n";
  // The '=' in the section name and the ']' in the key name make both deletes fail.
  EXPECT_FALSE(DeleteProfileKey(path, "P=1", "NAME"));
  EXPECT_FALSE(DeleteProfileKey(path, "Q", "A]B"));
  EXPECT_EQ(ReadFile(path), "[P=1]\nNAME=n\n[Q]\nA]B=1\n");

  std::ofstream(path) << "[P]\nNAME=n\n" << std::string(kMaxIniFileSize, ';');
  EXPECT_FALSE(DeleteProfileKey(path, "P", "NAME"));  // too large to read
  // The oversized file also yields no section names.
  EXPECT_TRUE(ReadSectionNames(path).empty());
}

}  // namespace
