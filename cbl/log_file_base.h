// cbl::CLogFileBase: a size-limited log file with numbered gzip backups.
//
// One line per message: "<tag>[YYYY-MM-DD hh:mm:ss] <message>\n" in local time.
// Every line opens, appends to and closes the file, so the file on disk is
// always complete. When a write leaves the file at the maximum size or larger,
// the file is compressed into "<log path>.<N>.gz" (N = highest backup + 1) and
// removed; surplus backups are removed lowest number first.
//
// Thread-safe: one mutex covers configuration, every append and every rotation.
// Failures of the logger never throw; they are printed to standard output.
#pragma once

#include <cstdint>
#include <ctime>
#include <map>
#include <mutex>
#include <string>

namespace cbl {

class CLogFileBase {
 public:
  enum Level : int { LEVEL_INFO = 0, LEVEL_WARNING = 1, LEVEL_ERROR = 2 };
  enum Flags : uint32_t { FLAG_FILE = 1u << 0, FLAG_STDOUT = 1u << 1 };

  static constexpr int32_t kDefaultMaxSize = 262144;
  static constexpr int32_t kMinMaxSize = 32768;
  static constexpr int32_t kDefaultMaxBackups = 32;

  // Log path "<executable folder>/<executable name without extension>.log",
  // 262144 bytes, 32 backups, flags FLAG_FILE.
  CLogFileBase();
  virtual ~CLogFileBase();
  CLogFileBase(const CLogFileBase&) = delete;
  CLogFileBase& operator=(const CLogFileBase&) = delete;

  // Sets the log path (UTF-8; "\" or "/" separators), creating missing folders,
  // and the limits: maxSize at least 32768 bytes, maxBackups at least 1.
  // Removes surplus backups. Returns 0; -1 folder not created; -2 full path
  // not formed; -3 backups not listed; -4 surplus backups not removed.
  int limit(const std::string& path, int32_t maxSize, int32_t maxBackups, uint32_t flags);

  // Appends one line. Levels 0 INFO, 1 WARNING, 2 ERROR; at level 2 a code of
  // 0 or more gives the tag "[ERROR:<code>]". Returns 0 when the line was
  // formed and handed to the file step, non-zero for any other level (nothing
  // written) or when the time or line cannot be formed.
  int write(int level, const std::string& message, int code = -1);
  int info(const std::string& message) { return write(LEVEL_INFO, message, -1); }
  int warning(const std::string& message) { return write(LEVEL_WARNING, message, -1); }
  int error(const std::string& message) { return write(LEVEL_ERROR, message, -1); }

  // Backups of the current log path: number -> full path. False when the
  // folder cannot be listed.
  bool listBackupFiles(std::map<int, std::string>& backups) const;
  // Deletes backups in ascending number until n deletions have been tried.
  // False when any of them could not be deleted.
  static bool cleanBackupFile(const std::map<int, std::string>& backups, size_t n);

  std::string path() const;
  int32_t maxSize() const;
  int32_t maxBackups() const;
  uint32_t flags() const;

 private:
  bool listBackupFilesLocked(std::map<int, std::string>& backups) const;
  void appendAndRotateLocked(const std::string& line);
  void rotate();

  mutable std::mutex m_lock;
  std::string m_path;
  int32_t m_maxSize = kDefaultMaxSize;
  int32_t m_maxBackups = kDefaultMaxBackups;
  uint32_t m_flags = FLAG_FILE;
  // The last stamp formed and its second; the line buffer reused by write().
  std::time_t m_stampSecond = 0;
  std::string m_stampText;
  std::string m_line;
};

}  // namespace cbl
