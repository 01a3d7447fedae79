// INI profile files: "[section]" headers and "key=value" lines, UTF-8 text.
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

namespace platform::ini {

constexpr size_t kMaxIniFileSize = 1 << 20;

// Parses INI text and returns the value of `key` in `section`, or nothing
// when the section or key is absent. The first matching key wins.
std::optional<std::string> FindValue(const std::string& text, const std::string& section, const std::string& key);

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

}  // namespace platform::ini
