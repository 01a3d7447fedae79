/*
 * Implements the size-limited log. Each write formats a tagged, time-stamped line and appends it
 * with open-append-close, then rotates the log when it reaches the size limit. Rotation gzips the
 * log under the next backup number, using zlib raw deflate with a hand-written gzip header and
 * trailer. It then deletes the log and the lowest-numbered surplus backups. limit sets the path
 * and limits and prunes backups; the public methods take the one mutex, and the Locked helpers and
 * rotate expect the caller to hold it.
 */
#include "cbl/log_file_base.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <boost/date_time/c_time.hpp>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <regex>
#include <system_error>
#include <vector>

#include "cbl/module_path.h"

namespace cbl {
namespace fs = std::filesystem;

namespace detail {

// Size in bytes of both the read buffer and the compressed-output buffer in GzipFile.
constexpr size_t kBlockSize = 32768;

// Every level other than INFO and WARNING gets an ERROR tag; level 2 with code 17 gives
// "[ERROR:17]", with code -1 "[ERROR]".
void AppendLevelTag(std::string& out, int level, int code) {
  switch (level) {
    case CLogFileBase::LEVEL_INFO:
      out += "[INFO]";
      break;
    case CLogFileBase::LEVEL_WARNING:
      out += "[WARNING]";
      break;
    default:
      if (code >= 0) {
        out += "[ERROR:";
        out += std::to_string(code);
        out += ']';
      } else {
        out += "[ERROR]";
      }
  }
}

// "YYYY-MM-DD hh:mm:ss" of `seconds` in local time; false when the calendar
// conversion fails.
bool LocalTimeText(std::time_t seconds, std::string& text) {
  // A failed conversion surfaces as an exception from the boost wrapper, caught below.
  try {
    std::tm parts{};
    boost::date_time::c_time::localtime(&seconds, &parts);
    char buffer[64];
    // tm_year counts from 1900 and tm_mon from 0, hence the adjustments.
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d", parts.tm_year + 1900, parts.tm_mon + 1,
                  parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
    text = buffer;
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// Escapes each regex metacharacter so a name like "app.log" matches literally; unescaped, the dot
// would match any character.
std::string RegexEscape(const std::string& text) {
  static const std::string special = R"(\^$.|?*+()[]{})";
  std::string out;
  for (char c : text) {
    if (special.find(c) != std::string::npos) out += '\\';
    out += c;
  }
  return out;
}

// Loops because write may store fewer bytes than asked; EINTR is retried, any other error returns
// false after a possibly partial write.
bool WriteAll(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Little-endian, as gzip header and trailer fields are: 0x01020304 becomes bytes 04 03 02 01.
void PutLe32(unsigned char* out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<unsigned char>(value >> (8 * i));
}

// Writes `source` as a gzip member to `target`: fixed header with the source's
// modification time, raw deflate (window 15, memory level 4), CRC-32 and length.
bool GzipFile(const std::string& source, const std::string& target) {
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  struct stat info {};
  if (::fstat(in, &info) != 0) {
    ::close(in);
    return false;
  }
  const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) {
    ::close(in);
    return false;
  }

  z_stream stream{};
  // Negative window bits make zlib emit raw deflate with no header of its own, because the gzip
  // header and trailer are written here.
  bool ok = deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 4, Z_DEFAULT_STRATEGY) == Z_OK;
  if (!ok) {
    ::close(in);
    ::close(out);
    return false;
  }

  // Gzip header: magic 1F 8B, method 8 (deflate), no flags, four mtime bytes filled next, extra
  // flags 0, OS code 3 (Unix).
  unsigned char header[10] = {0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 0, 3};
  PutLe32(header + 4, static_cast<uint32_t>(info.st_mtime));
  ok = WriteAll(out, header, sizeof header);

  std::vector<unsigned char> inBuffer(kBlockSize), outBuffer(kBlockSize);
  uLong crc = crc32(0L, Z_NULL, 0);
  uint32_t length = 0;
  int flush = Z_NO_FLUSH;
  // A zero-byte read marks end of input and selects Z_FINISH, so that last pass flushes all output
  // and ends the loop.
  while (ok && flush != Z_FINISH) {
    const ssize_t n = ::read(in, inBuffer.data(), inBuffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    flush = n == 0 ? Z_FINISH : Z_NO_FLUSH;
    // CRC and length cover the uncompressed bytes; the length wraps modulo 2^32 as the gzip size
    // field does.
    crc = crc32(crc, inBuffer.data(), static_cast<uInt>(n));
    length += static_cast<uint32_t>(n);
    stream.next_in = inBuffer.data();
    stream.avail_in = static_cast<uInt>(n);
    // Deflate is called again while it fills the whole output buffer, since a full buffer means
    // more output may be pending.
    do {
      stream.next_out = outBuffer.data();
      stream.avail_out = static_cast<uInt>(outBuffer.size());
      if (deflate(&stream, flush) == Z_STREAM_ERROR) {
        ok = false;
        break;
      }
      ok = WriteAll(out, outBuffer.data(), outBuffer.size() - stream.avail_out);
    } while (ok && stream.avail_out == 0);
  }
  deflateEnd(&stream);

  if (ok) {
    unsigned char trailer[8];
    PutLe32(trailer, static_cast<uint32_t>(crc));
    PutLe32(trailer + 4, length);
    ok = WriteAll(out, trailer, sizeof trailer);
  }
  ::close(in);
  // A failed close can mean lost data, so it counts as failure; any failure deletes the partial
  // archive so it is never listed as a backup.
  if (::close(out) != 0) ok = false;
  if (!ok) ::unlink(target.c_str());
  return ok;
}

}  // namespace detail

// Failures here only print to standard output; the log then stays without a path and writes reach
// only the enabled outputs.
CLogFileBase::CLogFileBase() {
  const std::string exe = ExecutablePath();
  if (exe.empty()) {
    std::fputs("CLogFileBase.getModulePath error\n", stdout);
    return;
  }
  std::string name = exe.substr(FolderOf(exe).size() + 1);
  const size_t dot = name.find_last_of('.');
  // Drops the last extension but keeps a leading dot, so ".tool" stays whole.
  if (dot != std::string::npos && dot > 0) name.resize(dot);
  if (limit(FolderOf(exe) + "/" + name + ".log", kDefaultMaxSize, kDefaultMaxBackups, FLAG_FILE) != 0) {
    std::fputs("CLogFileBase.limit error\n", stdout);
  }
}

CLogFileBase::~CLogFileBase() = default;

int CLogFileBase::limit(const std::string& path, int32_t maxSize, int32_t maxBackups, uint32_t flags) {
  std::lock_guard<std::mutex> guard(m_lock);
  // Backslashes become slashes so both separator styles split the same way.
  std::string normal = path;
  for (char& c : normal) {
    if (c == '\\') c = '/';
  }
  const size_t cut = normal.find_last_of('/');
  // No separator means the working folder; a cut at 0 means the root, so "/x.log" gives folder "/"
  // and name "x.log".
  const std::string folder = cut == std::string::npos ? std::string(".") : (cut == 0 ? "/" : normal.substr(0, cut));
  const std::string fileName = cut == std::string::npos ? normal : normal.substr(cut + 1);
  if (fileName.empty()) return -2;

  std::error_code ec;
  if (!fs::is_directory(folder, ec)) {
    fs::create_directories(folder, ec);
    if (ec || !fs::is_directory(folder)) return -1;
  }
  // An absolute, normalised folder makes m_path and the backup paths found later full paths.
  const fs::path full = fs::weakly_canonical(fs::absolute(folder, ec), ec);
  if (ec || full.empty()) return -2;
  std::string fullFolder = full.string();
  if (fullFolder.size() > 1 && fullFolder.back() == '/') fullFolder.pop_back();

  // The root folder gives "/name" rather than "//name".
  m_path = (fullFolder == "/" ? std::string() : fullFolder) + "/" + fileName;
  // For example maxSize 1000 is raised to 32768 and maxBackups 0 becomes 1.
  m_maxSize = maxSize < kMinMaxSize ? kMinMaxSize : maxSize;
  m_maxBackups = maxBackups <= 0 ? 1 : maxBackups;
  m_flags = flags;

  std::map<int, std::string> backups;
  if (!listBackupFilesLocked(backups)) {
    std::fputs("CLogFileBase list backup file error\n", stdout);
    return -3;
  }
  // With 40 backups and a limit of 32, the 8 lowest numbers are deleted.
  if (backups.size() > static_cast<size_t>(m_maxBackups)) {
    if (!cleanBackupFile(backups, backups.size() - static_cast<size_t>(m_maxBackups))) {
      std::fputs("CLogFileBase.cleanBackupFile error\n", stdout);
      return -4;
    }
  }
  return 0;
}

bool CLogFileBase::listBackupFiles(std::map<int, std::string>& backups) const {
  std::lock_guard<std::mutex> guard(m_lock);
  return listBackupFilesLocked(backups);
}

bool CLogFileBase::listBackupFilesLocked(std::map<int, std::string>& backups) const {
  backups.clear();
  if (m_path.empty()) return false;
  const std::string folder = FolderOf(m_path).empty() ? "/" : FolderOf(m_path);
  const std::string fileName = m_path.substr(m_path.find_last_of('/') + 1);
  const std::regex pattern(detail::RegexEscape(fileName) + R"(\.(\d+)\.gz)");

  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) {
    std::fputs("list dir error\n", stdout);
    return false;
  }
  for (const fs::directory_entry& entry : it) {
    const std::string full = entry.path().string();
    std::smatch match;
    if (!std::regex_search(full, match, pattern)) continue;
    const std::string digits = match[1].str();
    // Numbers beyond int range are not ours; a backup N must leave room for N + 1.
    if (digits.size() > 9) continue;
    // Keyed by number, so iteration runs lowest number first, which cleanup and rotation rely on;
    // emplace keeps the first path for a repeated number.
    backups.emplace(std::stoi(digits), full);
  }
  return true;
}

bool CLogFileBase::cleanBackupFile(const std::map<int, std::string>& backups, size_t n) {
  bool ok = true;
  size_t tried = 0;
  for (const auto& [number, file] : backups) {
    // Counts attempts, not successes, so a failed unlink still uses up one of the n deletions.
    if (tried++ >= n) break;
    if (::unlink(file.c_str()) != 0) {
      std::printf("remove log backup file %s error\n", file.c_str());
      ok = false;
    }
  }
  return ok;
}

int CLogFileBase::write(int level, const std::string& message, int code) {
  // An unknown level returns 1 before the lock is taken and writes nothing.
  if (level != LEVEL_INFO && level != LEVEL_WARNING && level != LEVEL_ERROR) return 1;
  std::lock_guard<std::mutex> guard(m_lock);
  // The stamp is formed once per second: formatting it costs more than the
  // file's own open-append-close.
  const std::time_t now = std::time(nullptr);
  // An empty stamp also forces formatting, covering the first call and a failed one.
  if (now != m_stampSecond || m_stampText.empty()) {
    if (!detail::LocalTimeText(now, m_stampText)) {
      m_stampText.clear();
      return 2;
    }
    m_stampSecond = now;
  }
  m_line.clear();
  detail::AppendLevelTag(m_line, level, code);
  m_line += '[';
  m_line += m_stampText;
  m_line += "] ";
  m_line += message;
  m_line += '\n';
  appendAndRotateLocked(m_line);
  return 0;
}

void CLogFileBase::appendAndRotateLocked(const std::string& line) {
  // Standard output gets the line even when the file step is disabled or fails.
  if (m_flags & FLAG_STDOUT) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
  if (!(m_flags & FLAG_FILE) || m_path.empty()) return;

  const int fd = ::open(m_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const bool written = detail::WriteAll(fd, line.data(), line.size());
  // With O_APPEND the offset after the write is the file's end: its size.
  const off_t size = written ? ::lseek(fd, 0, SEEK_CUR) : -1;
  ::close(fd);
  // A failed write gives size -1, which never rotates; with maxSize 32768, a line leaving the file
  // at 32800 bytes rotates it.
  if (size >= m_maxSize) rotate();
}

void CLogFileBase::rotate() {
  std::map<int, std::string> backups;
  if (!listBackupFilesLocked(backups)) {
    std::fputs("CLogFileBase list backup file error\n", stdout);
    return;
  }
  // One above the highest existing backup, so pruned numbers are not reused: with backups 3 and 7
  // the new one is 8.
  const int number = backups.empty() ? 1 : backups.rbegin()->first + 1;
  const std::string target = m_path + "." + std::to_string(number) + ".gz";
  // On failure the log stays in place, and each later write that finds it at the limit tries
  // again.
  if (!detail::GzipFile(m_path, target)) {
    std::printf("rename log file to %s error\n", target.c_str());
    return;
  }
  ::unlink(m_path.c_str());
  // backups lacks the new archive, hence the +1; the new archive has the highest number, so it is
  // never among those deleted.
  if (backups.size() + 1 > static_cast<size_t>(m_maxBackups)) {
    cleanBackupFile(backups, backups.size() + 1 - static_cast<size_t>(m_maxBackups));
  }
}

std::string CLogFileBase::path() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_path;
}
int32_t CLogFileBase::maxSize() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_maxSize;
}
int32_t CLogFileBase::maxBackups() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_maxBackups;
}
uint32_t CLogFileBase::flags() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_flags;
}

}  // namespace cbl
