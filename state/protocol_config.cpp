#include "state/protocol_config.h"

#include <utility>

#include "cbl/utf8.h"
#include "platform/ini/ini_file.h"
#include "state/program_files.h"

namespace state {
namespace {

std::wstring FieldOf(const std::string& value) {
  std::wstring field = cbl::Utf8ToWide(value);
  if (field.size() > kMaxProtocolFieldLength) field.resize(kMaxProtocolFieldLength);
  return field;
}

ProtocolEntry VisitSection(const std::string& path, const std::string& section) {
  namespace ini = platform::ini;
  ProtocolEntry entry;
  std::vector<std::pair<std::string, std::string>> visited;
  // Removing each visited key makes the next one the first, so the list read
  // once gives the visiting order; it also serves where the file cannot be
  // changed (a read-only installation), and then nothing is removed.
  bool removing = true;
  size_t removed = 0;
  for (const std::string& key : ini::ReadSectionKeys(path, section)) {
    const std::string value = ini::ReadProfileString(path, section, key).value_or("");
    visited.emplace_back(key, value);
    if (value.empty()) break;
    // Key names compare exactly here.
    if (key == "NAME") entry.name = FieldOf(value);
    if (key == "DRIVER") entry.driver = FieldOf(value);
    removing = removing && ini::DeleteProfileKey(path, section, key);
    if (removing) ++removed;
  }
  if (removed > 0) {
    for (const auto& [key, value] : visited) ini::WriteProfileString(path, section, key, value);
  }
  return entry;
}

}  // namespace

void LoadProtocol(const std::string& folder, std::vector<ProtocolEntry>& list) {
  const std::string path = FileIn(folder, kProtocolConfigFile);
  for (const std::string& section : platform::ini::ReadSectionNames(path)) list.push_back(VisitSection(path, section));
}

}  // namespace state
