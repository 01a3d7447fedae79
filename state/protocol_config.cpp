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
  // Every visit but the last removes a key, so this many visits reach the end.
  const size_t keyCount = ini::ReadSectionKeys(path, section).size();
  while (visited.size() < keyCount) {
    const std::vector<std::string> keys = ini::ReadSectionKeys(path, section);
    if (keys.empty()) break;
    const std::string& key = keys.front();
    const std::string value = ini::ReadProfileString(path, section, key).value_or("");
    visited.emplace_back(key, value);
    if (value.empty()) break;
    // Key names compare exactly here.
    if (key == "NAME") entry.name = FieldOf(value);
    if (key == "DRIVER") entry.driver = FieldOf(value);
    // A key that cannot be removed would be visited again and again.
    if (!ini::DeleteProfileKey(path, section, key)) break;
  }
  for (const auto& [key, value] : visited) ini::WriteProfileString(path, section, key, value);
  return entry;
}

}  // namespace

void LoadProtocol(const std::string& folder, std::vector<ProtocolEntry>& list) {
  const std::string path = FileIn(folder, kProtocolConfigFile);
  for (const std::string& section : platform::ini::ReadSectionNames(path)) list.push_back(VisitSection(path, section));
}

}  // namespace state
