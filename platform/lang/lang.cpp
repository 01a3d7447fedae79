/*
 * Loads language INI files into one process-wide table and answers text lookups from it.
 * LA_Initialise builds a fresh LanguageTable from the chosen file and the English and Chinese
 * fall-backs, so the first file to define a key keeps it. It then replaces the shared table in one
 * move, and LA_GetString, LA_SectionStrings and LA_Language only read that table afterwards. Keys
 * no file holds are answered from a separate, mutex-guarded map so the returned pointers stay
 * valid.
 */
#include "platform/lang/lang.h"

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include "cbl/utf8.h"
#include "platform/ini/ini_file.h"

namespace platform::lang {
namespace {

constexpr char kStringsSection[] = "Strings";
constexpr char kEnglish[] = "en";
constexpr char kChinese[] = "zh_CN";
// Language files are small; anything larger is not one of ours.
constexpr std::streamsize kMaxFileBytes = 1 << 20;

// Maps each section name to its keys and their texts, converted to wide strings; `language` is the
// name of the first file that gave "Strings" keys.
struct LanguageTable {
  std::string language;
  std::map<std::string, std::map<std::string, std::wstring>> sections;
};

LanguageTable& Table() {
  static LanguageTable table;
  return table;
}

// The whole file is read into memory before its size is compared, so a longer file is refused only
// after it has been read; on refusal `text` is left unchanged.
bool ReadSmallFile(const std::string& path, std::string& text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (buffer.tellp() > kMaxFileBytes) return false;
  text = buffer.str();
  return true;
}

// Merges the file's sections into `table`, keeping texts already present.
bool MergeFile(const std::string& path, LanguageTable& table) {
  std::string text;
  if (!ReadSmallFile(path, text)) return false;
  bool hasStrings = false;
  // Every section name creates an entry in the table, even one without usable keys.
  for (const std::string& section : platform::ini::SectionNamesOf(text)) {
    auto& target = table.sections[section];
    for (const std::string& key : platform::ini::KeysOf(text, section)) {
      const auto value = platform::ini::FindValue(text, section, key);
      if (!value) continue;
      // emplace does not overwrite, so a key already merged from an earlier file keeps that file's
      // text.
      target.emplace(key, cbl::Utf8ToWide(*value));
      if (section == kStringsSection) hasStrings = true;
    }
  }
  // True only when at least one "Strings" key had a value; the other sections are merged either
  // way.
  return hasStrings;
}

}  // namespace

std::string LanguageForLocale(const std::string& locale) {
  // A prefix test: "zh_TW.UTF-8" and "zh" both give "zh_CN", while "C", "en_US" or "" give "en".
  return locale.rfind("zh", 0) == 0 ? kChinese : kEnglish;
}

std::string EnvironmentLocale() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    // A variable that is set but empty is skipped, so LC_ALL="" with LANG=zh_CN yields "zh_CN".
    if (value != nullptr && *value != '\0') return value;
  }
  return "C";
}

int LA_Initialise(const std::string& folder, const std::string& language) {
  LanguageTable table;
  bool usable = false;
  // The order sets precedence: with `language` "fr" and fr.ini missing, en.ini's texts win and
  // table.language becomes "en". A file that merges keys but has none in "Strings" still adds its
  // texts without becoming the language. When `language` is "en", en.ini is merged twice, which
  // adds nothing.
  for (const std::string& name : {language, std::string(kEnglish), std::string(kChinese)}) {
    if (MergeFile(folder + "/" + name + ".ini", table) && table.language.empty()) {
      table.language = name;
    }
  }
  usable = !table.language.empty();
  // Replacing the table frees every text an earlier LA_GetString returned.
  Table() = std::move(table);
  return usable ? 1 : 0;
}

const wchar_t* LA_GetString(const wchar_t* key) {
  static std::mutex missingMutex;
  static std::map<std::wstring, std::wstring> missing;
  // A null key is looked up as the empty name.
  const std::string name = cbl::WideToUtf8(key != nullptr ? key : L"");
  const auto section = Table().sections.find(kStringsSection);
  if (section != Table().sections.end()) {
    const auto text = section->second.find(name);
    if (text != section->second.end()) return text->second.c_str();
  }
  // Unknown keys answer with the key itself, kept alive for the process.
  std::lock_guard<std::mutex> lock(missingMutex);
  // emplace keeps an existing entry, so repeated misses for one key return the same pointer, and
  // map nodes never move, so it stays valid.
  return missing.emplace(key != nullptr ? key : L"", key != nullptr ? key : L"").first->second.c_str();
}

std::map<std::string, std::wstring> LA_SectionStrings(const std::string& section) {
  const auto found = Table().sections.find(section);
  // Returns a copy, which the caller may change freely.
  return found != Table().sections.end() ? found->second : std::map<std::string, std::wstring>{};
}

std::string LA_Language() {
  return Table().language;
}

}  // namespace platform::lang
