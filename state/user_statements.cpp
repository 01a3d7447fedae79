/*
 * Builds the user-table SQL as wide text with sqlite3_vmprintf. The table name and every text
 * value go through %q, which doubles single quotes inside the quoted value. The table name is
 * converted to UTF-8 once and kept. A statement comes back empty when SQLite cannot allocate it.
 */
#include "state/user_statements.h"

#include <sqlite3.h>

#include <cstdarg>
#include <memory>

#include "cbl/utf8.h"

namespace state::detail {
namespace {

const std::string& Table() {
  // Converted on first use; the function-local static keeps it for every later call.
  static const std::string table = cbl::WideToUtf8(kUserTable);
  return table;
}

std::string Utf8(const std::wstring& text) {
  return cbl::WideToUtf8(text);
}

// sqlite3_mprintf into wide text; empty when SQLite runs out of memory,
// which the wrapper then refuses as an empty statement.
std::wstring Format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  // The buffer is owned by the unique_ptr, so sqlite3_free releases it once the text has been
  // converted.
  const std::unique_ptr<char, decltype(&sqlite3_free)> text(sqlite3_vmprintf(format, args), &sqlite3_free);
  va_end(args);
  return text ? cbl::Utf8ToWide(text.get()) : std::wstring();
}

}  // namespace

std::wstring CreateUserTableSql() {
  return Format(
      "create table '%q' ('id' INTEGER PRIMARY KEY AUTOINCREMENT, 'name' VARCHAR NOT NULL,'remember' BOOLEAN NOT "
      "NULL, 'login' BOOLEAN NOT NULL , 'password' VARCHAR, 'time' INTEGER);",
      Table().c_str());
}

std::wstring SelectUserSql(const std::wstring& name) {
  // A name such as O'Neil is written as 'O''Neil', so it matches the stored name exactly.
  return Format("SELECT * FROM '%q' WHERE name='%q';", Table().c_str(), Utf8(name).c_str());
}

std::wstring InsertUserSql(const std::wstring& name, int32_t remember, int32_t login, const std::wstring& password,
                           int64_t time) {
  // The remember value is quoted and login is not; both columns have numeric affinity, so SQLite
  // stores each as a number.
  return Format("INSERT INTO '%q'('name','remember','login','password','time') VALUES('%q','%d',%d,'%q','%lld');",
                Table().c_str(), Utf8(name).c_str(), static_cast<int>(remember), static_cast<int>(login),
                Utf8(password).c_str(), static_cast<long long>(time));
}

std::wstring UpdateUserSql(int32_t remember, int32_t login, const std::wstring& password, int64_t time,
                           const std::wstring& name) {
  // The WHERE clause uses the same %q quoting as the select and insert, so the update hits the row
  // the select found.
  return Format("UPDATE '%q' SET remember='%d',login='%d',password='%q',time='%lld' WHERE name='%q';", Table().c_str(),
                static_cast<int>(remember), static_cast<int>(login), Utf8(password).c_str(),
                static_cast<long long>(time), Utf8(name).c_str());
}

std::wstring SelectAllUsersSql() {
  return Format("SELECT * FROM '%q' ORDER BY time DESC;", Table().c_str());
}

}  // namespace state::detail
