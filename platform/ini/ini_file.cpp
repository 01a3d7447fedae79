/*
 * Reads and writes INI-style files as whole texts: each path-level function loads the file into a
 * string, splits it into lines and scans them with the SectionOf and KeyValueOf classifiers.
 * Section and key names are compared ignoring ASCII case. The text-level functions FindValue,
 * SectionNamesOf, KeysOf and WithoutKey work on a string, and the path-level Read, Write and
 * Delete functions wrap them. Writers rebuild the whole text and replace the file through a
 * temporary file and a rename. Files larger than kMaxIniFileSize are refused by every path-level
 * function.
 */
#include "platform/ini/ini_file.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <unordered_set>
#include <vector>

namespace platform::ini {
namespace detail {

std::string Trim(const std::string& text) {
  // Carriage returns are trimmed too, so CRLF files read like LF files. A line holding only blanks
  // gives the empty string.
  const size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) return {};
  const size_t last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

bool SameName(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const unsigned char x = static_cast<unsigned char>(a[i]);
    const unsigned char y = static_cast<unsigned char>(b[i]);
    // Only A–Z are folded, so bytes of 128 and above, as in UTF-8 text, must match exactly.
    const unsigned char lx = (x >= 'A' && x <= 'Z') ? x + 32 : x;
    const unsigned char ly = (y >= 'A' && y <= 'Z') ? y + 32 : y;
    if (lx != ly) return false;
  }
  return true;
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  // A final newline adds no empty last line: "a\n" gives one line, "a\n\nb" gives three, and the
  // empty text gives none.
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// A "[name]" header gives the name; anything else gives nothing.
std::optional<std::string> SectionOf(const std::string& line) {
  const std::string trimmed = Trim(line);
  // At least "[]" is needed, which gives an empty name, while "[ a ]" gives "a".
  if (trimmed.size() < 2 || trimmed.front() != '[' || trimmed.back() != ']') return std::nullopt;
  return Trim(trimmed.substr(1, trimmed.size() - 2));
}

// A "key=value" line gives its trimmed key and value; comments give nothing.
bool KeyValueOf(const std::string& line, std::string& key, std::string& value) {
  const std::string trimmed = Trim(line);
  // Only lines whose first non-blank character is ';' or '#' are comments, so text after a value
  // stays part of it. The key is everything before the first '=': "a=b=c" gives key a and value
  // "b=c", and "=x" gives an empty key.
  if (trimmed.empty() || trimmed[0] == ';' || trimmed[0] == '#') return false;
  const size_t eq = trimmed.find('=');
  if (eq == std::string::npos) return false;
  key = Trim(trimmed.substr(0, eq));
  value = Trim(trimmed.substr(eq + 1));
  return true;
}

// Reads the whole file. False when it exists but cannot be read or is too
// large; a missing file reads as empty with `exists` false.
bool ReadWholeFile(const std::string& path, std::string& text, bool& exists) {
  text.clear();
  exists = false;
  std::ifstream in(path, std::ios::binary);
  // A missing file reads as empty and gives true, unlike one that exists but cannot be opened,
  // which gives false.
  if (!in) return access(path.c_str(), F_OK) != 0;
  exists = true;
  // One byte beyond the limit is read so that an oversized file is seen and refused rather than
  // cut.
  std::vector<char> buffer(kMaxIniFileSize + 1);
  in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
  const std::streamsize got = in.gcount();
  if (in.bad() || static_cast<size_t>(got) > kMaxIniFileSize) return false;
  text.assign(buffer.data(), static_cast<size_t>(got));
  return true;
}

// Calls `visit(key, value)` for the key lines of every section named
// `section`, in file order, until it returns true; gives that line's index.
template <typename Visit>
std::optional<size_t> FindKeyLine(const std::vector<std::string>& lines, const std::string& section, Visit visit) {
  bool inSection = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (const auto name = SectionOf(lines[i])) {
      // Each header resets the state, so keys in every section with the name are visited, not only
      // in the first one.
      inSection = SameName(*name, section);
      continue;
    }
    std::string k, v;
    if (inSection && KeyValueOf(lines[i], k, v) && visit(k, v)) return i;
  }
  return std::nullopt;
}

bool ValidName(const std::string& name) {
  // Names must survive a write and re-read unchanged. Line breaks, '=' and brackets would change
  // how the line parses, and outer blanks would be dropped by Trim.
  return !name.empty() && name.find_first_of("\r\n=[]") == std::string::npos && Trim(name) == name;
}

// A name in ASCII lower case: the key under which names that match compare equal.
std::string FoldedName(const std::string& name) {
  std::string folded = name;
  for (char& c : folded) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return folded;
}

// Appends `name` unless a matching name is in `seen` already.
void AddOnce(std::vector<std::string>& names, std::unordered_set<std::string>& seen, const std::string& name) {
  // seen holds folded names, so "Key" and "KEY" count once and the first spelling met is the one
  // kept.
  if (seen.insert(FoldedName(name)).second) names.push_back(name);
}

std::string JoinLines(const std::vector<std::string>& lines) {
  std::string out;
  // Every line ends with a newline, the last one included.
  for (const std::string& line : lines) out += line + "\n";
  return out;
}

// Replaces the file with `text`: written to a temporary file beside it, then
// renamed over it, so a reader sees either the old or the new file whole.
bool ReplaceFile(const std::string& path, const std::string& text) {
  // Adding the pid keeps two processes writing the same file from sharing a temporary name.
  const std::string temp = path + ".tmp" + std::to_string(getpid());
  {
    std::ofstream file(temp, std::ios::binary | std::ios::trunc);
    if (!file) return false;
    file.write(text.data(), static_cast<std::streamsize>(text.size()));
    file.close();
    // Checking after close catches write failures that only appear when the buffer is flushed, and
    // the temporary file is removed then.
    if (!file) {
      std::remove(temp.c_str());
      return false;
    }
  }
  // On POSIX, rename replaces an existing target in one step.
  if (std::rename(temp.c_str(), path.c_str()) != 0) {
    std::remove(temp.c_str());
    return false;
  }
  return true;
}

}  // namespace detail

std::optional<std::string> FindValue(const std::string& text, const std::string& section, const std::string& key) {
  std::string value;
  const auto found =
      detail::FindKeyLine(detail::SplitLines(text), section, [&](const std::string& k, const std::string& v) {
        // The first matching key line in file order wins, across all sections with the name.
        if (!detail::SameName(k, key)) return false;
        value = v;
        return true;
      });
  if (!found) return std::nullopt;
  return value;
}

std::vector<std::string> SectionNamesOf(const std::string& text) {
  std::vector<std::string> names;
  std::unordered_set<std::string> seen;
  for (const std::string& line : detail::SplitLines(text)) {
    if (const auto name = detail::SectionOf(line)) detail::AddOnce(names, seen, *name);
  }
  return names;
}

std::vector<std::string> KeysOf(const std::string& text, const std::string& section) {
  std::vector<std::string> keys;
  std::unordered_set<std::string> seen;
  detail::FindKeyLine(detail::SplitLines(text), section, [&](const std::string& k, const std::string&) {
    // Lines with an empty key, such as "=x", are left out.
    if (!k.empty()) detail::AddOnce(keys, seen, k);
    return false;
  });
  return keys;
}

std::optional<std::string> WithoutKey(const std::string& text, const std::string& section, const std::string& key) {
  std::vector<std::string> lines = detail::SplitLines(text);
  const auto found = detail::FindKeyLine(
      lines, section, [&](const std::string& k, const std::string&) { return detail::SameName(k, key); });
  if (!found) return std::nullopt;
  // Only the first matching line is removed, so a repeat of the key, in this or a later section of
  // the same name, stays.
  lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(*found));
  return detail::JoinLines(lines);
}

std::optional<std::string> ReadProfileString(const std::string& path, const std::string& section,
                                             const std::string& key) {
  std::string text;
  bool exists = false;
  // A missing file yields empty text and so no value, the same as a missing key.
  if (!detail::ReadWholeFile(path, text, exists)) return std::nullopt;
  return FindValue(text, section, key);
}

int32_t ReadProfileInt(const std::string& path, const std::string& section, const std::string& key,
                       int32_t defaultValue) {
  const auto value = ReadProfileString(path, section, key);
  if (!value) return defaultValue;
  // errno is reset so that any ERANGE comes from this strtoll. Text after the digits is ignored,
  // so "12px" gives 12.
  errno = 0;
  char* end = nullptr;
  const long long parsed = std::strtoll(value->c_str(), &end, 10);
  if (end == value->c_str() || errno == ERANGE || parsed < INT32_MIN || parsed > INT32_MAX) return 0;
  return static_cast<int32_t>(parsed);
}

bool WriteProfileString(const std::string& path, const std::string& section, const std::string& key,
                        const std::string& value) {
  // Checked before the file is read, so a bad name or a value with a line break leaves the file
  // untouched.
  if (!detail::ValidName(section) || !detail::ValidName(key) || value.find_first_of("\r\n") != std::string::npos) {
    return false;
  }
  std::string text;
  bool exists = false;
  // A missing file passes with empty text, so the write creates it.
  if (!detail::ReadWholeFile(path, text, exists)) return false;

  std::vector<std::string> lines = detail::SplitLines(text);
  const std::string newLine = key + "=" + value;
  bool inSection = false;
  bool sectionSeen = false;
  size_t insertAt = lines.size();
  bool replaced = false;
  // Only the first section with the name is considered, because the loop stops at the next header
  // after it.
  for (size_t i = 0; i < lines.size() && !replaced; ++i) {
    if (const auto name = detail::SectionOf(lines[i])) {
      if (inSection) break;  // the section ended without the key
      inSection = detail::SameName(*name, section);
      if (inSection) {
        sectionSeen = true;
        // insertAt starts after the header and moves past each key line, so a new key goes after
        // the last key. For lines "[a]", "x=1", "", "[b]", writing y lands at index 2, before the
        // blank line.
        insertAt = i + 1;
      }
      continue;
    }
    if (!inSection) continue;
    std::string k, v;
    if (detail::KeyValueOf(lines[i], k, v)) {
      if (detail::SameName(k, key)) {
        // The caller's spelling replaces the old one, so "Key=1" written as key "KEY" becomes
        // "KEY=…".
        lines[i] = newLine;
        replaced = true;
      } else {
        insertAt = i + 1;
      }
    }
  }
  if (!replaced) {
    if (sectionSeen) {
      lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(insertAt), newLine);
    } else {
      // A section that does not exist is appended at the end, header first and then the key.
      lines.push_back("[" + section + "]");
      lines.push_back(newLine);
    }
  }

  return detail::ReplaceFile(path, detail::JoinLines(lines));
}

std::vector<std::string> ReadSectionNames(const std::string& path) {
  std::string text;
  bool exists = false;
  // An unreadable or oversized file gives an empty list, the same as a file without sections.
  if (!detail::ReadWholeFile(path, text, exists)) return {};
  return SectionNamesOf(text);
}

std::vector<std::string> ReadSectionKeys(const std::string& path, const std::string& section) {
  std::string text;
  bool exists = false;
  if (!detail::ReadWholeFile(path, text, exists)) return {};
  return KeysOf(text, section);
}

bool DeleteProfileKey(const std::string& path, const std::string& section, const std::string& key) {
  if (!detail::ValidName(section) || !detail::ValidName(key)) return false;
  std::string text;
  bool exists = false;
  if (!detail::ReadWholeFile(path, text, exists)) return false;
  const auto without = WithoutKey(text, section, key);
  // A key that is not there counts as success, and the file is not rewritten.
  if (!without) return true;
  return detail::ReplaceFile(path, *without);
}

}  // namespace platform::ini
