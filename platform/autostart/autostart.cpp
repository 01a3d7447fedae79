/*
 * Builds, checks and deletes one desktop autostart entry under the XDG configuration folder. Every
 * public call starts from EntryPath, so an empty path makes each of them return 0. Register checks
 * the display name, program and argument, escapes the last two for the Exec key, creates missing
 * folders and passes the finished text to ReplaceAtomically. IsRegistered only reads the file
 * through the ini reader, and Remove deletes it.
 */
#include "platform/autostart/autostart.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "cbl/module_path.h"
#include "cbl/utf8.h"
#include "platform/ini/ini_file.h"

namespace platform::autostart {
namespace {

constexpr char kGroup[] = "Desktop Entry";

// Counts as UTF-8 only when converting to wide characters and back gives the same bytes, so any
// sequence the converter alters is refused.
bool IsUtf8(const std::string& text) {
  return cbl::WideToUtf8(cbl::Utf8ToWide(text)) == text;
}

bool HasControlCharacter(const std::string& text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // Tab and newline count too; bytes from 0x80 up belong to multibyte UTF-8 and pass.
    if (byte < 0x20 || byte == 0x7F) return true;
  }
  return false;
}

// The XDG base folder for configuration, or empty.
std::string ConfigHome() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  // Relative values are ignored in both variables: with XDG_CONFIG_HOME unset and HOME=/home/u the
  // result is /home/u/.config.
  if (config != nullptr && config[0] == '/') return config;
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return std::string(home) + "/.config";
  return {};
}

bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    // write may take only part of the buffer, so the loop continues; an interrupted call is
    // retried, and a zero-byte write counts as failure so the loop cannot spin.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Writes `text` to a fresh temporary file in the entry's folder and renames
// it over `path`; nothing is left behind on failure.
bool ReplaceAtomically(const std::string& path, const std::string& text) {
  // The temporary lies in the entry's own folder so the rename stays on one filesystem; mkstemp
  // replaces the X characters in place, hence the writable copy.
  std::string temp = cbl::FolderOf(path) + "/.autostart-XXXXXX";
  const int fd = mkstemp(temp.data());
  if (fd < 0) return false;
  // mkstemp creates mode 0600, widened here to 0644; fsync makes the content durable before the
  // rename points the entry's name at it.
  const bool written = WriteAll(fd, text) && fchmod(fd, 0644) == 0 && fsync(fd) == 0;
  const bool closed = ::close(fd) == 0;
  if (written && closed && std::rename(temp.c_str(), path.c_str()) == 0) return true;
  ::unlink(temp.c_str());
  return false;
}

}  // namespace

namespace detail {

std::optional<std::string> ExecArgument(const std::string& argument) {
  if (HasControlCharacter(argument) || !IsUtf8(argument)) return std::nullopt;
  // An empty argument is quoted so it still shows as "": --tray stays bare, while a b becomes "a
  // b".
  const bool quoted = argument.empty() || argument.find_first_of(" \t\"'\\><~|&;$*?#()`") != std::string::npos;
  std::string out;
  if (quoted) out += '"';
  for (const char c : argument) {
    if (c == '%') {
      out += "%%";  // a single "%" would start a field code
      continue;
    }
    // Inside quotes these take a backslash; every backslash of the key's
    // value is then written twice.
    if (quoted && (c == '"' || c == '`' || c == '$' || c == '\\')) out += "\\\\";
    if (c == '\\') {
      out += "\\\\";
    } else {
      out += c;
    }
  }
  if (quoted) out += '"';
  return out;
}

}  // namespace detail

std::string EntryPath(const std::string& name) {
  // Refusing "/" keeps the entry inside the autostart folder: foo becomes
  // <config>/autostart/foo.desktop.
  if (name.empty() || name.find('/') != std::string::npos) return {};
  const std::string home = ConfigHome();
  if (home.empty()) return {};
  return home + "/autostart/" + name + ".desktop";
}

int IsRegistered(const std::string& name) {
  const std::string path = EntryPath(name);
  struct stat info {};
  // A missing path, a failed stat or a non-regular file, such as a folder of that name, counts as
  // not registered.
  if (path.empty() || ::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return 0;
  const auto hidden = platform::ini::ReadProfileString(path, kGroup, "Hidden");
  // Only the exact value true hides the entry; a missing key or any other spelling leaves it
  // registered.
  return hidden && *hidden == "true" ? 0 : 1;
}

int Register(const std::string& name, const std::string& displayName, const std::string& executablePath,
             const std::string& argument) {
  const std::string path = EntryPath(name);
  if (path.empty() || executablePath.empty() || executablePath[0] != '/') return 0;
  const auto program = detail::ExecArgument(executablePath);
  const auto option = detail::ExecArgument(argument);
  // The display name gets the same checks, since a newline in it would end the Name line and start
  // another key.
  if (!program || !option || HasControlCharacter(displayName) || !IsUtf8(displayName)) return 0;

  std::error_code error;
  std::filesystem::create_directories(cbl::FolderOf(path), error);
  if (error) return 0;
  // Exec is the escaped program, one space, then the escaped argument; an empty argument therefore
  // adds "" rather than nothing.
  const std::string entry = std::string("[") + kGroup + "]\nType=Application\nName=" + displayName +
                            "\nExec=" + *program + " " + *option + "\nTerminal=false\n";
  return ReplaceAtomically(path, entry) ? 1 : 0;
}

int Remove(const std::string& name) {
  const std::string path = EntryPath(name);
  if (path.empty()) return 0;
  // An already absent file (ENOENT) counts as success; errno is read only when unlink failed.
  return ::unlink(path.c_str()) == 0 || errno == ENOENT ? 1 : 0;
}

}  // namespace platform::autostart
