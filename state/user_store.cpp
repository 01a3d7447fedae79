/*
 * Keeps remembered users in a SQLite database. SaveUserInfo scrambles the password with the
 * machine keys, then inserts or updates the user's row. LoadUserInfo reads every row back newest
 * first, unscrambling passwords and dropping the remembered flag when that fails. Each call opens
 * the database afresh, creating the file with owner-only permissions and the table when missing.
 * Database errors are caught and printed to standard output; they show up as false or as a shorter
 * list.
 */
#include "state/user_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "cbl/utf8.h"
#include "platform/sqlite3/cpp_sqlite3.h"
#include "state/user_statements.h"

namespace state {
namespace {

using platform::sqlite3::CppSQLite3DB;
using platform::sqlite3::CppSQLite3Exception;
using platform::sqlite3::CppSQLite3Query;

// Column numbers of "SELECT *" on the user table.
constexpr int kNameColumn = 1;
constexpr int kRememberColumn = 2;
constexpr int kLoginColumn = 3;
constexpr int kPasswordColumn = 4;

void PrintLine(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

void ReportDatabaseError(const CppSQLite3Exception& error) {
  PrintLine("[SQL]CreateDataTable " + cbl::WideToUtf8(error.errorMessage()));
}

// The machine keys are no secret to other users of this computer, so the
// file holding the scrambled passwords is made readable by its owner only.
// SQLite takes an empty file as an empty database.
void CreatePrivateFileIfMissing(const std::string& path) {
  // O_EXCL makes the open fail when the file exists, so an existing file keeps its permissions and
  // content.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
}

// Opens (creating) the database and its table. Throws CppSQLite3Exception.
void OpenDatabase(CppSQLite3DB& db, const std::string& path) {
  CreatePrivateFileIfMissing(path);
  db.open(cbl::Utf8ToWide(path).c_str());
  // The table and the auto-vacuum setting are made only when the table is missing.
  if (!db.tableExists(detail::kUserTable)) {
    db.execDML(detail::CreateUserTableSql().c_str());
    db.execDML(detail::kAutoVacuumSql);
  }
}

bool UsableName(const std::wstring& name) {
  return !name.empty() && name.size() <= kMaxUserFieldLength && name.find(L'\0') == std::wstring::npos;
}

}  // namespace

int64_t SystemSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

UserStore::UserStore(std::string databasePath, const MachineKeySource& keys, SecondsClock now)
    : m_databasePath(std::move(databasePath)), m_keys(keys), m_now(std::move(now)) {}

bool UserStore::SaveUserInfo(const std::wstring& name, const std::wstring& password, int32_t remember, int32_t login) {
  if (!UsableName(name)) {
    PrintLine("SaveUserInfo: user name empty, longer than 63 characters or holding a zero; not saved");
    return false;
  }
  std::wstring stored;
  int32_t rememberStored = 0;
  // An over-long password still saves the user, just not remembered: stored stays empty and
  // rememberStored stays 0.
  if (remember != 0 && password.size() > kMaxUserFieldLength) {
    PrintLine("SaveUserInfo: password longer than 63 characters; not remembered");
  } else if (remember != 0) {
    stored = password;
    // When a key is missing the scramble returns 0, and the row is saved with no password and
    // remember 0.
    if (PasswordScramble(stored, m_keys) == 1) {
      rememberStored = 1;
    } else {
      stored.clear();
    }
  }
  // Any nonzero login flag is stored as 1.
  const int32_t loginStored = login != 0 ? 1 : 0;

  try {
    CppSQLite3DB db;
    OpenDatabase(db, m_databasePath);
    const int64_t now = m_now();
    CppSQLite3Query query = db.execQuery(detail::SelectUserSql(name).c_str());
    const bool known = !query.eof();
    // The select only tells whether the name is known; it is finalized so no read statement is
    // pending during the write.
    query.finalize();
    if (known) {
      db.execDML(detail::UpdateUserSql(rememberStored, loginStored, stored, now, name).c_str());
    } else {
      db.execDML(detail::InsertUserSql(name, rememberStored, loginStored, stored, now).c_str());
    }
    db.close();
  } catch (const CppSQLite3Exception& error) {
    ReportDatabaseError(error);
    return false;
  }
  return true;
}

void UserStore::LoadUserInfo(std::vector<UserRecord>& list) {
  bool adapterMissingShown = false;
  // Several remembered users fail for the same reason: tell the user once.
  const MessageHook showOnce = [&](const std::wstring& text) {
    if (adapterMissingShown || !m_showMessage) return;
    adapterMissingShown = true;
    m_showMessage(text);
  };
  try {
    CppSQLite3DB db;
    OpenDatabase(db, m_databasePath);
    CppSQLite3Query query = db.execQuery(detail::SelectAllUsersSql().c_str());
    for (; !query.eof(); query.nextRow()) {
      UserRecord user;
      user.name = query.fieldValue(kNameColumn);
      // Rows with unusable names are skipped, so the list holds only names SaveUserInfo would
      // accept.
      if (!UsableName(user.name)) continue;
      // A null flag reads as 0; any other nonzero value becomes 1.
      user.remember = query.getIntField(kRememberColumn, 0) != 0 ? 1 : 0;
      user.login = query.getIntField(kLoginColumn, 0) != 0 ? 1 : 0;
      if (user.remember == 1) {
        user.password = query.fieldValue(kPasswordColumn);
        // On failure the user stays in the list but without a password and no longer remembered.
        if (PasswordUnscramble(user.password, m_keys, showOnce) != 1) {
          user.password.clear();
          user.remember = 0;
        }
        // Unscrambled with other keys, the text may be any length.
        if (user.password.size() > kMaxUserFieldLength) user.password.resize(kMaxUserFieldLength);
      }
      list.push_back(std::move(user));
    }
    query.finalize();
    db.close();
  } catch (const CppSQLite3Exception& error) {
    // Users read before the error stay in the list.
    ReportDatabaseError(error);
  }
}

}  // namespace state
