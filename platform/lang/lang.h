// The language library: every text the program shows the user, by key, from
// UTF-8 INI language files ("<language>.ini" in the "lang" folder beside the
// executable). A file holds the section "Strings" (keys such as "STR_1001",
// "MSG_1003") and one section per dialog or menu ("LoginDialog", "Setting",
// "AboutDialog") mapping control or command ids to their texts.
//
// The language comes from the user's locale (LC_ALL, LC_MESSAGES, LANG in
// that order): "zh..." picks "zh_CN", anything else "en". A key missing from
// the chosen file is looked up in the English file, then the Chinese one.
//
// Initialise once at start-up before any other call; afterwards every call is
// thread-safe (the tables are only read).
#pragma once

#include <map>
#include <string>

namespace platform::lang {

// The language file name (without ".ini") for a locale text such as
// "zh_CN.UTF-8", "en_US" or "C".
std::string LanguageForLocale(const std::string& locale);

// The locale text of the environment (LC_ALL, LC_MESSAGES, LANG), "C" when
// none is set.
std::string EnvironmentLocale();

// Loads `folder`/<language>.ini and the fall-back files. Returns non-zero
// when the chosen language's file (or, failing that, a fall-back) gave a
// usable "Strings" section; 0 when no language file could be read.
int LA_Initialise(const std::string& folder, const std::string& language);

// The text for `key` of the "Strings" section. The pointer stays valid until
// the next LA_Initialise. A key no file holds yields the key itself, so a
// missing text shows up plainly instead of as an empty box.
const wchar_t* LA_GetString(const wchar_t* key);

// The texts of a dialog's or menu's section, keyed by control or command id
// text ("1005", "32773"); empty when the section is missing. The front-end
// replaces the texts of the controls it finds there.
std::map<std::string, std::wstring> LA_SectionStrings(const std::string& section);

// The language in use ("zh_CN" or "en"), empty before a successful initialise.
std::string LA_Language();

}  // namespace platform::lang
