/*
 * Tests UserStore, which keeps users' names, flags and scrambled passwords in an SQLite table. The
 * fixture builds the store on a temporary file with the fake key source and a clock that reads the
 * member now. A test can therefore move time or change keys after construction, and the store sees
 * it. rows() reads the table directly to check what is stored, while load() goes through
 * LoadUserInfo to check what users get back.
 */
#include "state/user_store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "fake_machine_keys.h"
#include "state/user_statements.h"
#include "tests/support/temp_dir.h"

namespace {

using state::UserRecord;
using state_test::FakeMachineKeys;

// One row of the table as SQLite holds it, read without the store.
struct Row {
  std::string name;
  int remember;
  int login;
  // Holds "(null)" when the column is NULL, so that case differs from an empty password.
  std::string password;
  long long time;
};

class UserStoreTest : public ::testing::Test {
 protected:
  // Opens the file read-only and lists rows in id order, that is insertion order, unlike
  // LoadUserInfo, which lists the newest time first.
  std::vector<Row> rows() const {
    sqlite3* db = nullptr;
    std::vector<Row> result;
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* statement = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, "SELECT name, remember, login, password, time FROM userinfo ORDER BY id", -1,
                                 &statement, nullptr),
              SQLITE_OK);
    // Stepping stops at once if prepare failed and left no statement.
    while (statement != nullptr && sqlite3_step(statement) == SQLITE_ROW) {
      const auto* password = reinterpret_cast<const char*>(sqlite3_column_text(statement, 3));
      result.push_back({reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)),
                        sqlite3_column_int(statement, 1), sqlite3_column_int(statement, 2),
                        password != nullptr ? password : "(null)", sqlite3_column_int64(statement, 4)});
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return result;
  }

  std::vector<UserRecord> load(state::UserStore& from) {
    std::vector<UserRecord> list;
    from.LoadUserInfo(list);
    return list;
  }
  std::vector<UserRecord> load() { return load(store); }

  test_support::TempDir folder;
  std::string path = folder.file("userinfo.db");
  FakeMachineKeys keys;
  int64_t now = 1700000000;
  // Declared after path, keys and now, because members are built in order and the store uses all
  // three. The clock lambda reads now on each call.
  state::UserStore store{path, keys, [this] { return now; }};
};

TEST_F(UserStoreTest, SavingANameAgainUpdatesItsRow) {
  ASSERT_TRUE(store.SaveUserInfo(L"demo", L"password", 1, 1));
  now += 60;
  // Saving the same name updates its row instead of adding one, with the new flags, the new
  // scrambled password and the time 1700000000 + 60.
  ASSERT_TRUE(store.SaveUserInfo(L"demo", L"password1", 1, 0));
  const std::vector<Row> stored = rows();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].name, "demo");
  EXPECT_EQ(stored[0].remember, 1);
  EXPECT_EQ(stored[0].login, 0);
  EXPECT_EQ(stored[0].password, "253DA089994A40911AFF34F64FDA101E");
  EXPECT_EQ(stored[0].time, 1700000060);
  struct stat info {};
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);  // other users cannot read the scrambled passwords

  const std::vector<UserRecord> list = load();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].name, L"demo");
  EXPECT_EQ(list[0].password, L"password1");
  EXPECT_EQ(list[0].remember, 1);
  EXPECT_EQ(list[0].login, 0);
}

TEST_F(UserStoreTest, NewestSaveIsListedFirst) {
  ASSERT_TRUE(store.SaveUserInfo(L"first", L"", 0, 0));
  now += 1;
  ASSERT_TRUE(store.SaveUserInfo(L"second", L"", 0, 0));
  now += 1;
  ASSERT_TRUE(store.SaveUserInfo(L"third", L"", 0, 0));
  now += 1;
  // This save happens at time 1700000003, which makes 'first' the newest again, since the list is
  // ordered newest first.
  ASSERT_TRUE(store.SaveUserInfo(L"first", L"", 0, 0));  // saved again: newest once more
  std::vector<std::wstring> names;
  for (const UserRecord& user : load()) names.push_back(user.name);
  EXPECT_EQ(names, (std::vector<std::wstring>{L"first", L"third", L"second"}));
}

TEST_F(UserStoreTest, NotRememberedMeansNoPasswordEvenIfOnceRemembered) {
  ASSERT_TRUE(store.SaveUserInfo(L"demo", L"password", 1, 1));
  ASSERT_TRUE(store.SaveUserInfo(L"demo", L"password", 0, 1));
  // Saving with remember 0 empties the stored password even though the row held one.
  EXPECT_EQ(rows()[0].password, "");
  EXPECT_EQ(rows()[0].remember, 0);
  const std::vector<UserRecord> list = load();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].password, L"");
  EXPECT_EQ(list[0].remember, 0);
  EXPECT_EQ(list[0].login, 1);

  // A password left in a row whose remember flag is 0 is not offered.
  ASSERT_TRUE(store.SaveUserInfo(L"demo", L"password", 1, 1));
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  // Set outside the store, a remember flag of 0 is enough for load to withhold the password still
  // stored in the row.
  ASSERT_EQ(sqlite3_exec(db, "UPDATE userinfo SET remember=0", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  EXPECT_EQ(load()[0].password, L"");
}

TEST_F(UserStoreTest, WithoutANetworkAdapterNothingIsRemembered) {
  std::vector<std::wstring> shown;
  store.setMessageHook([&](const std::wstring& text) { shown.push_back(text); });
  ASSERT_TRUE(store.SaveUserInfo(L"alice", L"password", 1, 1));
  ASSERT_TRUE(store.SaveUserInfo(L"bob", L"password", 1, 0));

  // The store reads this same keys object, so from here on it has no adapter.
  keys.address.reset();
  ASSERT_TRUE(store.SaveUserInfo(L"carol", L"password", 1, 1));
  const std::vector<Row> stored = rows();
  ASSERT_EQ(stored.size(), 3u);
  // Without an adapter nothing can be scrambled, so the new row keeps its login flag but drops
  // remember and password.
  EXPECT_EQ(stored[2].remember, 0);
  EXPECT_EQ(stored[2].password, "");
  EXPECT_EQ(stored[2].login, 1);

  // Loading now: the remembered users lose their password, and the user is
  // told once.
  const std::vector<UserRecord> list = load();
  ASSERT_EQ(list.size(), 3u);
  for (const UserRecord& user : list) {
    EXPECT_EQ(user.password, L"") << user.name;
    EXPECT_EQ(user.remember, 0) << user.name;
  }
  // Both alice and bob had a remembered password, yet the message appears only once for the whole
  // load.
  EXPECT_EQ(shown, std::vector<std::wstring>{L"获取网卡MAC地址 失败"});
}

TEST_F(UserStoreTest, DatabaseFromAnotherMachineGivesAnotherPassword) {
  ASSERT_TRUE(store.SaveUserInfo(L"demo", L"password", 1, 1));
  FakeMachineKeys elsewhere;
  elsewhere.address = state::HardwareAddress{0x00, 0x1B, 0x21, 0x0A, 0x0B, 0x0C};
  state::UserStore there(path, elsewhere);
  const std::vector<UserRecord> list = load(there);
  ASSERT_EQ(list.size(), 1u);
  // Another adapter makes another key. The text then unscrambles without any error into a
  // different password, and the flag still says remembered.
  EXPECT_NE(list[0].password, L"password");
  EXPECT_EQ(list[0].remember, 1);
}

TEST_F(UserStoreTest, NamesWithQuotesOrSqlAreStoredLiterally) {
  const std::vector<std::wstring> names = {
      L"o'brien", L"x'; DROP TABLE userinfo; --", L"' OR '1'='1", L"a\"b", L"%s%n%q", L"用户名", L"demo"};
  for (const std::wstring& name : names) ASSERT_TRUE(store.SaveUserInfo(name, L"password", 1, 0));
  for (const std::wstring& name : names) {
    now += 1;
    ASSERT_TRUE(store.SaveUserInfo(name, L"password1", 1, 1));  // found again: updated, not added
  }
  const std::vector<UserRecord> list = load();
  ASSERT_EQ(list.size(), names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    // Each save in the second pass advanced now by one second, so the last name saved comes first
    // in the list and names[i] sits at the mirrored position.
    const UserRecord& user = list[names.size() - 1 - i];
    EXPECT_EQ(user.name, names[i]);
    EXPECT_EQ(user.password, L"password1");
    EXPECT_EQ(user.login, 1);
  }
}

// The exact statement texts built for a name made only of letters, digits and the characters _, -,
// @ and the dot.
TEST_F(UserStoreTest, StatementsForAValidNameAreTheUsualOnes) {
  using namespace state::detail;
  const std::wstring name = L"demo_user-1@mail.example.com";
  EXPECT_EQ(SelectUserSql(name), L"SELECT * FROM 'userinfo' WHERE name='demo_user-1@mail.example.com';");
  EXPECT_EQ(InsertUserSql(name, 1, 0, L"25F047D17A20B577", 1700000000),
            L"INSERT INTO 'userinfo'('name','remember','login','password','time') "
            L"VALUES('demo_user-1@mail.example.com','1',0,'25F047D17A20B577','1700000000');");
  EXPECT_EQ(UpdateUserSql(0, 1, L"", 1700000001, name),
            L"UPDATE 'userinfo' SET remember='0',login='1',password='',time='1700000001' "
            L"WHERE name='demo_user-1@mail.example.com';");
  EXPECT_EQ(SelectAllUsersSql(), L"SELECT * FROM 'userinfo' ORDER BY time DESC;");
  EXPECT_EQ(CreateUserTableSql(),
            L"create table 'userinfo' ('id' INTEGER PRIMARY KEY AUTOINCREMENT, 'name' VARCHAR NOT NULL,'remember' "
            L"BOOLEAN NOT NULL, 'login' BOOLEAN NOT NULL , 'password' VARCHAR, 'time' INTEGER);");
}

TEST_F(UserStoreTest, RefusedNamesAndOverlongPasswords) {
  testing::internal::CaptureStdout();
  // An empty name, a 64-character name and a name with an embedded NUL are refused, while 63
  // characters are accepted.
  EXPECT_FALSE(store.SaveUserInfo(L"", L"password", 1, 0));
  EXPECT_FALSE(store.SaveUserInfo(std::wstring(64, L'n'), L"password", 1, 0));
  EXPECT_FALSE(store.SaveUserInfo(std::wstring(L"a\0b", 3), L"password", 1, 0));
  // A 64-character password is too long to remember. The row is saved with remember 0 and no
  // password, and stdout says so.
  EXPECT_TRUE(store.SaveUserInfo(std::wstring(63, L'n'), std::wstring(64, L'p'), 1, 1));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("not saved"), std::string::npos) << out;
  EXPECT_NE(out.find("not remembered"), std::string::npos) << out;

  const std::vector<UserRecord> list = load();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].name, std::wstring(63, L'n'));
  EXPECT_EQ(list[0].remember, 0);
  EXPECT_EQ(list[0].password, L"");
}

TEST_F(UserStoreTest, DatabaseFailuresAreReportedAndLoseNothingElse) {
  // The folder for this file does not exist, so opening it fails. Saving answers false and loading
  // leaves the list empty, each with a message that starts as checked below.
  state::UserStore nowhere(folder.file("missing/userinfo.db"), keys);
  testing::internal::CaptureStdout();
  EXPECT_FALSE(nowhere.SaveUserInfo(L"demo", L"password", 1, 0));
  std::vector<UserRecord> list = load(nowhere);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(out.rfind("[SQL]CreateDataTable unable to open database file\n", 0), 0u) << out;

  // A table of another shape: the row before the one that fails stays listed.
  ASSERT_TRUE(store.SaveUserInfo(L"demo", L"", 0, 0));
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  // The new table has no login or password column. 'newer' comes first, with time 9 against 5.
  // Load is expected to report a field error at 'older' and keep 'newer'.
  ASSERT_EQ(sqlite3_exec(db,
                         "DROP TABLE userinfo; CREATE TABLE userinfo (id INTEGER, name VARCHAR, remember INTEGER, "
                         "time INTEGER); INSERT INTO userinfo VALUES (1, 'newer', 0, 9), (2, 'older', 1, 5);",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  testing::internal::CaptureStdout();
  list = load();
  EXPECT_NE(testing::internal::GetCapturedStdout().find("[SQL]CreateDataTable invalid field index"), std::string::npos);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].name, L"newer");
}

}  // namespace
