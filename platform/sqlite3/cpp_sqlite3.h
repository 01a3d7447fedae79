// A thin wrapper over libsqlite3 with wide-text paths, statements and
// results: a database connection (CppSQLite3DB), the rows of one query
// (CppSQLite3Query) and the one error type every failure arrives as
// (CppSQLite3Exception). Wide text is converted to and from UTF-8.
//
// Not thread-safe: use each object from one thread. A query keeps its
// connection alive until it is finalised, even past the database's close().
#pragma once

#include <exception>
#include <string>

struct sqlite3;
struct sqlite3_stmt;

namespace platform::sqlite3 {

class CppSQLite3Exception : public std::exception {
 public:
  // `code` is SQLite's result code, or kWrapperError for misuse of the
  // wrapper itself (no open database, a column out of range, ...).
  CppSQLite3Exception(int code, const std::wstring& message);

  static constexpr int kWrapperError = 1000;

  int errorCode() const { return m_code; }
  // Zero-terminated wide text, as "%ls" prints it.
  const wchar_t* errorMessage() const { return m_message.c_str(); }
  const char* what() const noexcept override { return m_utf8.c_str(); }

 private:
  int m_code;
  std::wstring m_message;
  std::string m_utf8;
};

// The rows of one statement, positioned on the first row after execQuery.
// Move-only: assigning a query finalises the one it replaces.
class CppSQLite3Query {
 public:
  CppSQLite3Query() = default;
  ~CppSQLite3Query();
  CppSQLite3Query(CppSQLite3Query&& other) noexcept;
  CppSQLite3Query& operator=(CppSQLite3Query&& other) noexcept;
  CppSQLite3Query(const CppSQLite3Query&) = delete;
  CppSQLite3Query& operator=(const CppSQLite3Query&) = delete;

  // True past the last row (and for a query that holds no statement).
  bool eof() const;
  // Steps to the next row; throws when stepping fails.
  void nextRow();
  // Releases the statement; the query is then at eof. Safe to repeat.
  void finalize();
  // The column's integer value, or `nullValue` when it is NULL. Throws for a
  // column out of range or a query at eof.
  int getIntField(int column, int nullValue = 0) const;
  // The column's text; empty for NULL. Throws like getIntField.
  std::wstring fieldValue(int column) const;

 private:
  friend class CppSQLite3DB;
  CppSQLite3Query(::sqlite3* db, ::sqlite3_stmt* statement, bool eof);
  void checkColumn(int column) const;

  ::sqlite3* m_db = nullptr;
  ::sqlite3_stmt* m_statement = nullptr;
  bool m_eof = true;
};

class CppSQLite3DB {
 public:
  CppSQLite3DB() = default;
  // Closes the database if still open.
  ~CppSQLite3DB();
  CppSQLite3DB(const CppSQLite3DB&) = delete;
  CppSQLite3DB& operator=(const CppSQLite3DB&) = delete;

  // Opens (creating if absent) the database file at `path`. Waits up to
  // kBusyTimeoutMs for a lock another process holds.
  void open(const wchar_t* path);
  // Closes the database; nothing happens when it is not open.
  void close();
  // True when a table of that exact name exists.
  bool tableExists(const wchar_t* table);
  // Runs one statement that returns no rows; returns the number of rows it
  // changed. Text after the statement other than white space is refused.
  int execDML(const wchar_t* sql);
  // Runs one statement and returns its rows; the same single-statement rule.
  CppSQLite3Query execQuery(const wchar_t* sql);

  static constexpr int kBusyTimeoutMs = 5000;

 private:
  ::sqlite3_stmt* prepare(const wchar_t* sql);
  void checkOpen() const;

  ::sqlite3* m_db = nullptr;
};

}  // namespace platform::sqlite3
