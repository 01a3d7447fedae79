// INI profile files: "[section]" headers and "key=value" lines, UTF-8 text.
// Read a key, list section names and keys, write and delete keys.
//
// Section and key names match without regard to ASCII case; spaces around
// names and values are ignored; lines starting with ";" or "#" are comments.
// The file is never held open: every call reads (and a write rewrites) the
// whole file. Files larger than kMaxIniFileSize are treated as unreadable.
// Calls on different files are thread-safe; concurrent writers of one file
// are not coordinated (the last rename wins).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform::ini {

constexpr size_t kMaxIniFileSize = 1 << 20;

// --- Parsing INI text -------------------------------------------------------

// Parses INI text and returns the value of `key` in `section`, or nothing
// when the section or key is absent. The first matching key wins.
std::optional<std::string> FindValue(const std::string& text, const std::string& section, const std::string& key);

// The section names of INI text in file order, each once (as first spelled).
std::vector<std::string> SectionNamesOf(const std::string& text);

// The key names of `section` in file order, each once (as first spelled);
// lines with an empty key name are left out.
std::vector<std::string> KeysOf(const std::string& text, const std::string& section);

// The text without the first `key` line of `section` (every other line kept
// as it was), or nothing when the section has no such key.
std::optional<std::string> WithoutKey(const std::string& text, const std::string& section, const std::string& key);

// --- Profile files -----------------------------------------------------------

// The value of a key, or nothing when the file, section or key is missing
// or the file cannot be read.
std::optional<std::string> ReadProfileString(const std::string& path, const std::string& section,
                                             const std::string& key);

// The key read as a decimal integer (optional sign, leading digits; text
// that is not a number gives 0), or `defaultValue` when the key is missing.
int32_t ReadProfileInt(const std::string& path, const std::string& section, const std::string& key,
                       int32_t defaultValue);

// Sets a key, creating the file and section when missing and keeping every
// other line as it was. The file is replaced atomically (write to a
// temporary file beside it, then rename). Returns false when the file exists
// but cannot be read, or the new file cannot be written; names or values
// holding line breaks, or names holding "=", "[" or "]", are refused.
bool WriteProfileString(const std::string& path, const std::string& section, const std::string& key,
                        const std::string& value);

// The section names of the file in file order; empty when the file is
// missing or cannot be read.
std::vector<std::string> ReadSectionNames(const std::string& path);

// The key names of a section in file order; empty when the file or section
// is missing or the file cannot be read.
std::vector<std::string> ReadSectionKeys(const std::string& path, const std::string& section);

// Removes the first line of `key` in `section`, replacing the file
// atomically like WriteProfileString. True when the file no longer holds the
// key (a missing file or key is left as it is); false when the file cannot
// be read or written, or when the names are ones WriteProfileString refuses,
// so a key removed here can always be written back.
bool DeleteProfileKey(const std::string& path, const std::string& section, const std::string& key);

}  // namespace platform::ini
