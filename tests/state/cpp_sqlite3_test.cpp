/*
 * Tests the CppSQLite3 wrapper on a database file whose name has non-ASCII characters and a space,
 * converted from UTF-8 to a wide path. The fixture opens the file and creates table t before each
 * test. One test reads rows, NULLs and a reopened connection. The other runs each failing action
 * and requires a CppSQLite3Exception with a non-empty message, then checks that no refused second
 * statement ran.
 */
#include "platform/sqlite3/cpp_sqlite3.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "cbl/utf8.h"
#include "tests/support/temp_dir.h"

namespace {

using platform::sqlite3::CppSQLite3DB;
using platform::sqlite3::CppSQLite3Exception;
using platform::sqlite3::CppSQLite3Query;

class CppSQLite3Test : public ::testing::Test {
 protected:
  void SetUp() override {
    db.open(path.c_str());
    db.execDML(L"CREATE TABLE t (id INTEGER PRIMARY KEY, name VARCHAR, n INTEGER);");
  }

  test_support::TempDir folder;
  // Members initialise in declaration order, so folder exists before path is built from it and
  // before SetUp opens db there.
  std::wstring path = cbl::Utf8ToWide(folder.file("数据 t.db"));
  CppSQLite3DB db;
};

TEST_F(CppSQLite3Test, RowsValuesAndNulls) {
  EXPECT_TRUE(db.tableExists(L"t"));
  EXPECT_FALSE(db.tableExists(L"T2"));
  // Quotes in the name are not read as SQL, so the injected condition finds no table.
  EXPECT_FALSE(db.tableExists(L"t' OR '1'='1"));
  EXPECT_EQ(db.execDML(L"INSERT INTO t (name, n) VALUES ('名字', 7), (NULL, NULL), ('b', -3);"), 3);
  EXPECT_EQ(db.execDML(L"UPDATE t SET n = n + 1 WHERE n IS NOT NULL;"), 2);

  CppSQLite3Query query = db.execQuery(L"SELECT * FROM t ORDER BY id;");
  std::vector<std::wstring> names;
  std::vector<int> numbers;
  for (; !query.eof(); query.nextRow()) {
    names.push_back(query.fieldValue(1));
    // A NULL n gives the fallback -99. The other rows were raised by the UPDATE, from 7 to 8 and
    // from -3 to -2.
    numbers.push_back(query.getIntField(2, -99));
  }
  EXPECT_EQ(names, (std::vector<std::wstring>{L"名字", L"", L"b"}));
  EXPECT_EQ(numbers, (std::vector<int>{8, -99, -2}));

  // Assigning another query finalises the first; an empty result is at eof.
  query = db.execQuery(L"SELECT * FROM t WHERE id = 99;");
  EXPECT_TRUE(query.eof());
  // Finalising twice is accepted, and the query still reports eof.
  query.finalize();
  query.finalize();
  EXPECT_TRUE(query.eof());

  // The file persists across a close and a new connection.
  db.close();
  CppSQLite3DB again;
  again.open(path.c_str());
  EXPECT_EQ(again.execQuery(L"SELECT count(*) FROM t;").getIntField(0), 3);
}

TEST_F(CppSQLite3Test, EveryFailureIsAWrapperException) {
  const std::vector<std::pair<const char*, std::function<void()>>> failures = {
      {"syntax", [&] { db.execDML(L"INSERT INTO nowhere VALUES (1);"); }},
      {"two statements", [&] { db.execDML(L"UPDATE t SET n = 1; DROP TABLE t;"); }},
      {"two statements in a query", [&] { db.execQuery(L"SELECT 1; DROP TABLE t;"); }},
      {"no statement", [&] { db.execDML(L"  "); }},
      {"constraint", [&] { db.execDML(L"INSERT INTO t (id) VALUES (1), (1);"); }},
      {"column out of range", [&] { db.execQuery(L"SELECT id FROM t;").fieldValue(0); }},
      {"column past the last",
       [&] {
         db.execDML(L"INSERT INTO t (name) VALUES ('x');");
         db.execQuery(L"SELECT id FROM t;").getIntField(1);
       }},
      {"null text", [&] { db.execDML(nullptr); }},
      {"open a folder that is missing",
       [&] {
         CppSQLite3DB other;
         other.open(cbl::Utf8ToWide(folder.file("missing/x.db")).c_str());
       }},
      {"empty path",
       [&] {
         CppSQLite3DB other;
         other.open(L"");
       }},
      {"not open",
       [&] {
         CppSQLite3DB other;
         other.tableExists(L"t");
       }},
      {"next row without a statement", [&] { CppSQLite3Query().nextRow(); }},
  };
  // An action that returns normally is reported by name. An exception of any other type escapes
  // the loop and fails the test.
  for (const auto& [what, action] : failures) {
    try {
      action();
      ADD_FAILURE() << what << ": no exception";
    } catch (const CppSQLite3Exception& e) {
      EXPECT_NE(std::wstring(e.errorMessage()), L"") << what;
    }
  }
  // Nothing of the refused second statements ran.
  EXPECT_TRUE(db.tableExists(L"t"));
  // No row has n = 1, so the UPDATE in the two-statement text never ran.
  EXPECT_EQ(db.execQuery(L"SELECT count(*) FROM t WHERE n = 1;").getIntField(0), 0);
}

}  // namespace
