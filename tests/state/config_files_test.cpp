/*
 * Tests LoadServerURL, SaveServerURL and LoadProtocol against ini files written into a fresh
 * temporary folder for each test or case. The server tests follow both the returned address and
 * the sink, which receives every address that is loaded or accepted for saving. Protocol cases
 * check the entries appended after a seeded one, and then the file's bytes, because loading can
 * rewrite the file.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "state/protocol_config.h"
#include "state/server_config.h"
#include "tests/support/temp_dir.h"

namespace {

using state::ProtocolEntry;

std::string ReadFile(const std::string& path) {
  // Binary mode returns the bytes as written, so comparisons see the exact newlines.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(ServerConfig, LoadGivesTheFileOrTheDefault) {
  test_support::TempDir folder;
  std::vector<std::wstring> used;
  // The sink is called on every load, including the default fallbacks, which the total of 4 below
  // confirms.
  const state::ServerUrlSink sink = [&](const std::wstring& url) { used.push_back(url); };

  EXPECT_EQ(state::LoadServerURL(folder.path(), sink), L"http://127.0.0.1:18080");  // no file
  folder.write("sevconf.ini", "[DRIVER]\nINIT=1\n");
  EXPECT_EQ(state::LoadServerURL(folder.path(), sink), L"http://127.0.0.1:18080");  // no key
  folder.write("sevconf.ini", "[SERVER]\nSERVER_URL=http://10.1.2.3:8443/api\n");
  EXPECT_EQ(state::LoadServerURL(folder.path(), sink), L"http://10.1.2.3:8443/api");  // port kept
  folder.write("sevconf.ini", "[SERVER]\nSERVER_URL=http://" + std::string(300, 'h') + "\n");
  // An address of 307 characters comes back cut to kMaxServerUrlLength.
  EXPECT_EQ(state::LoadServerURL(folder.path(), sink).size(), state::kMaxServerUrlLength);
  EXPECT_EQ(used.size(), 4u);
  EXPECT_EQ(used[2], L"http://10.1.2.3:8443/api");
}

TEST(ServerConfig, SaveUsesTheAddressAtOnceAndWritesIt) {
  test_support::TempDir folder;
  std::wstring used;
  const state::ServerUrlSink sink = [&](const std::wstring& url) { used = url; };

  folder.write("sevconf.ini", "[DRIVER]\nINIT=1\n");
  EXPECT_NE(state::SaveServerURL(folder.path(), L"http://127.0.0.1:9000", sink), 0);
  EXPECT_EQ(used, L"http://127.0.0.1:9000");
  // Saving appends a new [SERVER] section after the existing [DRIVER] section and leaves that
  // section as it was.
  EXPECT_EQ(ReadFile(folder.file("sevconf.ini")), "[DRIVER]\nINIT=1\n[SERVER]\nSERVER_URL=http://127.0.0.1:9000\n");
  EXPECT_EQ(state::LoadServerURL(folder.path(), nullptr), L"http://127.0.0.1:9000");

  // A file that cannot be written: 0, but the address counts for this run.
  EXPECT_EQ(state::SaveServerURL(folder.file("missing"), L"http://127.0.0.1:9001", sink), 0);
  // The sink received the address even though the write failed.
  EXPECT_EQ(used, L"http://127.0.0.1:9001");

  // Refused before anything happens.
  EXPECT_EQ(state::SaveServerURL(folder.path(), L"http://a\n[X]", sink), 0);
  // Like the text with an embedded newline, this over-long address is refused before it reaches
  // the sink or the file.
  EXPECT_EQ(state::SaveServerURL(folder.path(), L"http://" + std::wstring(250, L'h'), sink), 0);
  EXPECT_EQ(used, L"http://127.0.0.1:9001");
  EXPECT_EQ(state::LoadServerURL(folder.path(), nullptr), L"http://127.0.0.1:9000");
}

struct ProtocolCase {
  const char* what;
  std::string file;
  std::vector<ProtocolEntry> expected;
  // When this is empty, the file must read back byte for byte as it was written.
  std::string fileAfter;  // empty: unchanged
};

TEST(ProtocolConfig, SectionsKeysAndTheFileAfterwards) {
  const std::vector<ProtocolCase> cases = {
      {"two sections, the second with a shorter name",
       "[MODBUS]\nNAME=Modbus TCP\nDRIVER=modbus.so\n[S7PN]\nNAME=S7\nDRIVER=s7.so\n",
       {{L"Modbus TCP", L"modbus.so"}, {L"S7", L"s7.so"}},
       ""},
      {"DRIVER, NAME and a third key",
       "[P]\nDRIVER=d.so\nNAME=Name\nPORT=502\n[Q]\nNAME=q\n",
       {{L"Name", L"d.so"}, {L"q", L""}},
       ""},
      {"an empty NAME stops the visit", "[P]\nNAME=\nDRIVER=d.so\n", {{L"", L""}}, ""},
      {"keys before an empty one move behind those after it",
       "[P]\nDRIVER=d.so\nX=\nNAME=n\n[Q]\nNAME=q\n",
       {{L"", L"d.so"}, {L"q", L""}},
       "[P]\nX=\nNAME=n\nDRIVER=d.so\n[Q]\nNAME=q\n"},
      {"a section without keys", "; protocols\n[EMPTY]\n\n[P]\nNAME=n\n", {{L"", L""}, {L"n", L""}}, ""},
      {"names compare exactly, long values are kept in the file",
       "[P]\nname=lower\nDRIVER=" + std::string(100, 'd') + "\n",
       {{L"", std::wstring(63, L'd')}},
       ""},
      {"a section whose keys cannot be removed is still read whole", "[P=1]\nDRIVER=d\nNAME=n\n", {{L"n", L"d"}}, ""},
      {"UTF-8 text", "[协议]\nNAME=西门子\nDRIVER=s7.so\n", {{L"西门子", L"s7.so"}}, ""},
  };
  for (const ProtocolCase& c : cases) {
    SCOPED_TRACE(c.what);
    test_support::TempDir folder;
    const std::string path = folder.write("protocolconf.ini", c.file);
    // The seeded entry checks that LoadProtocol appends to the list and does not replace it.
    std::vector<ProtocolEntry> list = {{L"kept", L""}};
    state::LoadProtocol(folder.path(), list);
    ASSERT_EQ(list.size(), c.expected.size() + 1);
    EXPECT_EQ(list[0].name, L"kept");
    for (size_t i = 0; i < c.expected.size(); ++i) {
      EXPECT_EQ(list[i + 1].name, c.expected[i].name) << i;
      EXPECT_EQ(list[i + 1].driver, c.expected[i].driver) << i;
    }
    // Only the case with keys around an empty key expects a rewritten file. All other cases must
    // leave it unchanged.
    EXPECT_EQ(ReadFile(path), c.fileAfter.empty() ? c.file : c.fileAfter);
  }
}

TEST(ProtocolConfig, MissingFileGivesNoEntries) {
  test_support::TempDir folder;
  std::vector<ProtocolEntry> list;
  state::LoadProtocol(folder.path(), list);
  EXPECT_TRUE(list.empty());
}

}  // namespace
