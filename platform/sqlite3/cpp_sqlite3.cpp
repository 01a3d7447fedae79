/*
 * Implements the wide-text SQLite wrapper. CppSQLite3DB holds one connection, converts wide SQL to
 * UTF-8 and prepares exactly one statement. It then either runs the statement to completion
 * (execDML) or steps it once and hands it to a CppSQLite3Query, which owns it from then on. The
 * query steps further rows on demand, reads columns of the current row, and finalises its
 * statement on destruction, on move-assignment or through finalize(). Every failure is thrown as
 * CppSQLite3Exception, carrying SQLite's result code and message, or kWrapperError for misuse of
 * the wrapper.
 */
#include "platform/sqlite3/cpp_sqlite3.h"

#include <sqlite3.h>

#include <cwchar>
#include <string_view>
#include <utility>

#include "cbl/utf8.h"

namespace platform::sqlite3 {
namespace {

[[noreturn]] void ThrowWrapper(const wchar_t* message) {
  throw CppSQLite3Exception(CppSQLite3Exception::kWrapperError, message);
}

// Prefers the connection's message, which describes its last failure in detail; without a
// connection only the generic text for the code is available. A null message becomes empty text
// before conversion.
[[noreturn]] void ThrowFrom(::sqlite3* db, int code) {
  const char* message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code);
  throw CppSQLite3Exception(code, cbl::Utf8ToWide(message != nullptr ? message : ""));
}

// The connection's message is read before finalising, which may reset it.
[[noreturn]] void FinalizeAndThrow(::sqlite3* db, ::sqlite3_stmt* statement, int code) {
  const std::wstring message = cbl::Utf8ToWide(sqlite3_errmsg(db));
  sqlite3_finalize(statement);
  throw CppSQLite3Exception(code, message);
}

// Null text is refused as a wrapper error; otherwise the whole zero-terminated string, as wcslen
// measures it, is converted.
std::string Utf8Of(const wchar_t* text) {
  if (text == nullptr) ThrowWrapper(L"null text");
  return cbl::WideToUtf8(std::wstring_view(text, std::wcslen(text)));
}

// Space, tab, carriage return and line feed count as blank, and empty text passes. So "SELECT
// 1;\n" passes, while "SELECT 1; SELECT 2" or a trailing "-- note" fails at its first character.
bool OnlySpace(const char* text) {
  for (; *text != '\0'; ++text) {
    if (*text != ' ' && *text != '\t' && *text != '\r' && *text != '\n') return false;
  }
  return true;
}

}  // namespace

CppSQLite3Exception::CppSQLite3Exception(int code, const std::wstring& message)
    : m_code(code), m_message(message), m_utf8(cbl::WideToUtf8(message)) {}

// --- CppSQLite3Query -----------------------------------------------------------

CppSQLite3Query::CppSQLite3Query(::sqlite3* db, ::sqlite3_stmt* statement, bool eof)
    : m_db(db), m_statement(statement), m_eof(eof) {}

CppSQLite3Query::~CppSQLite3Query() {
  finalize();
}

// The source is left like a default query (no statement, at eof), so its destructor finalises
// nothing.
CppSQLite3Query::CppSQLite3Query(CppSQLite3Query&& other) noexcept
    : m_db(std::exchange(other.m_db, nullptr)),
      m_statement(std::exchange(other.m_statement, nullptr)),
      m_eof(std::exchange(other.m_eof, true)) {}

// The self-check keeps q = std::move(q) from finalising the very statement it would then take
// back.
CppSQLite3Query& CppSQLite3Query::operator=(CppSQLite3Query&& other) noexcept {
  if (this != &other) {
    finalize();
    m_db = std::exchange(other.m_db, nullptr);
    m_statement = std::exchange(other.m_statement, nullptr);
    m_eof = std::exchange(other.m_eof, true);
  }
  return *this;
}

bool CppSQLite3Query::eof() const {
  return m_statement == nullptr || m_eof;
}

// SQLITE_ROW and SQLITE_DONE only move m_eof; any other code throws with the connection's message
// and leaves m_eof as it was.
void CppSQLite3Query::nextRow() {
  if (m_statement == nullptr) ThrowWrapper(L"query has no statement");
  const int rc = sqlite3_step(m_statement);
  if (rc == SQLITE_ROW) {
    m_eof = false;
  } else if (rc == SQLITE_DONE) {
    m_eof = true;
  } else {
    ThrowFrom(m_db, rc);
  }
}

// Clearing all three fields makes a repeated call, or the destructor after an explicit finalize,
// do nothing.
void CppSQLite3Query::finalize() {
  if (m_statement != nullptr) sqlite3_finalize(m_statement);
  m_statement = nullptr;
  m_db = nullptr;
  m_eof = true;
}

// Guards every column read: at eof no row is current, and a column with three fields accepts only
// 0 to 2, so 3 or -1 throws.
void CppSQLite3Query::checkColumn(int column) const {
  if (eof()) ThrowWrapper(L"query is at its end");
  if (column < 0 || column >= sqlite3_column_count(m_statement)) ThrowWrapper(L"invalid field index requested");
}

// The type is checked first because sqlite3_column_int reports NULL as 0, which could not be told
// from a stored 0; with nullValue -1, a NULL field returns -1.
int CppSQLite3Query::getIntField(int column, int nullValue) const {
  checkColumn(column);
  if (sqlite3_column_type(m_statement, column) == SQLITE_NULL) return nullValue;
  return sqlite3_column_int(m_statement, column);
}

std::wstring CppSQLite3Query::fieldValue(int column) const {
  checkColumn(column);
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(m_statement, column));
  if (text == nullptr) return {};
  // The byte count is taken after the text pointer, as SQLite requires for the count to match that
  // conversion. The count, not the terminator, bounds the conversion, so embedded zero bytes are
  // kept.
  const int bytes = sqlite3_column_bytes(m_statement, column);
  return cbl::Utf8ToWide(std::string_view(text, static_cast<size_t>(bytes)));
}

// --- CppSQLite3DB ----------------------------------------------------------------

CppSQLite3DB::~CppSQLite3DB() {
  close();
}

// The path is checked before close(), so a null or empty path leaves the current connection open.
void CppSQLite3DB::open(const wchar_t* path) {
  const std::string file = Utf8Of(path);
  // SQLite takes an empty name as a private temporary database.
  if (file.empty()) ThrowWrapper(L"empty database path");
  close();
  ::sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  // sqlite3_open_v2 may hand back a handle even on failure; its message is read before close_v2
  // frees it, and m_db stays null because close() already ran.
  if (rc != SQLITE_OK) {
    const std::wstring message = cbl::Utf8ToWide(db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    sqlite3_close_v2(db);
    throw CppSQLite3Exception(rc, message);
  }
  // Without a busy timeout, a statement meeting a lock held by another connection would fail at
  // once with SQLITE_BUSY.
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  m_db = db;
}

void CppSQLite3DB::close() {
  // close_v2 waits for queries still alive instead of failing.
  if (m_db != nullptr) sqlite3_close_v2(m_db);
  m_db = nullptr;
}

void CppSQLite3DB::checkOpen() const {
  if (m_db == nullptr) ThrowWrapper(L"database not open");
}

::sqlite3_stmt* CppSQLite3DB::prepare(const wchar_t* sql) {
  checkOpen();
  const std::string text = Utf8Of(sql);
  ::sqlite3_stmt* statement = nullptr;
  const char* tail = nullptr;
  // Length -1 lets SQLite read up to the terminator; tail points into `text`, so it is inspected
  // while that string is alive.
  const int rc = sqlite3_prepare_v2(m_db, text.c_str(), -1, &statement, &tail);
  if (rc != SQLITE_OK) ThrowFrom(m_db, rc);
  // SQL that is empty or only white space or comments prepares with SQLITE_OK but yields no
  // statement.
  if (statement == nullptr) ThrowWrapper(L"no statement in the SQL text");
  if (tail != nullptr && !OnlySpace(tail)) {
    sqlite3_finalize(statement);
    ThrowWrapper(L"more than one statement in the SQL text");
  }
  return statement;
}

// The name is bound as a parameter, so quotes in it need no escaping, and SQLITE_TRANSIENT makes
// SQLite copy the bytes. count(*) always gives one row, so anything but SQLITE_ROW is an error; a
// failed bind skips the step and its own code is thrown.
bool CppSQLite3DB::tableExists(const wchar_t* table) {
  checkOpen();
  const std::string name = Utf8Of(table);
  ::sqlite3_stmt* statement = nullptr;
  int rc = sqlite3_prepare_v2(m_db, "SELECT count(*) FROM sqlite_master WHERE type='table' AND name=?;", -1, &statement,
                              nullptr);
  if (rc != SQLITE_OK) ThrowFrom(m_db, rc);
  rc = sqlite3_bind_text(statement, 1, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
  if (rc == SQLITE_OK) rc = sqlite3_step(statement);
  if (rc != SQLITE_ROW) {
    FinalizeAndThrow(m_db, statement, rc);
  }
  const bool exists = sqlite3_column_int(statement, 0) > 0;
  sqlite3_finalize(statement);
  return exists;
}

// Any rows the statement returns are stepped over until SQLITE_DONE. sqlite3_changes counts the
// last INSERT, UPDATE or DELETE on the connection, so a statement of another kind returns the
// count left by an earlier one.
int CppSQLite3DB::execDML(const wchar_t* sql) {
  ::sqlite3_stmt* statement = prepare(sql);
  int rc;
  do {
    rc = sqlite3_step(statement);
  } while (rc == SQLITE_ROW);
  if (rc != SQLITE_DONE) {
    FinalizeAndThrow(m_db, statement, rc);
  }
  sqlite3_finalize(statement);
  return sqlite3_changes(m_db);
}

// The first step runs here, so the query starts on row one, and an empty result arrives with eof
// already true.
CppSQLite3Query CppSQLite3DB::execQuery(const wchar_t* sql) {
  ::sqlite3_stmt* statement = prepare(sql);
  const int rc = sqlite3_step(statement);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
    FinalizeAndThrow(m_db, statement, rc);
  }
  return CppSQLite3Query(m_db, statement, rc == SQLITE_DONE);
}

}  // namespace platform::sqlite3
