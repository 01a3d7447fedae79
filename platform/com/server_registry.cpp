/*
 * Keeps the ProgID registry as INI-style text. Every operation loads and parses the whole file,
 * and writers format the full list again and swap the file in through a temporary copy. Load fails
 * when a file exists but cannot be read whole, so RegisterServer and UnregisterServer never
 * overwrite entries they could not see. ListServers and FindServer ignore that failure and find no
 * entries.
 */
#include "platform/com/server_registry.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/com/user_dirs.h"

namespace platform::com {
namespace {

constexpr size_t kMaxFileBytes = 1 << 20;
constexpr size_t kMaxLineBytes = 4096;

bool HasLineBreak(const std::string& text) {
  return text.find_first_of("\r\n") != std::string::npos;
}

std::string Trim(const std::string& text) {
  size_t begin = text.find_first_not_of(" \t\r");
  if (begin == std::string::npos) return "";
  size_t end = text.find_last_not_of(" \t\r");
  return text.substr(begin, end - begin + 1);
}

// Parses the registry text; sections without a valid clsid are skipped.
std::vector<ServerEntry> Parse(const std::string& text) {
  std::vector<ServerEntry> entries;
  std::istringstream in(text);
  std::string line;
  ServerEntry current;
  bool inSection = false;
  bool hasClsid = false;
  // A finished section is kept only if it has a non-empty name and its last clsid line parsed, so
  // a bad clsid after a good one drops the section.
  auto flush = [&] {
    if (inSection && hasClsid) entries.push_back(current);
  };
  while (std::getline(in, line)) {
    // Overlong lines are skipped whole rather than cut.
    if (line.size() > kMaxLineBytes) continue;
    line = Trim(line);
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    // Blanks inside the brackets are trimmed, so "[ A.B ]" names A.B. "[]" gives an empty name,
    // and its key lines are then ignored until the next valid header.
    if (line.front() == '[' && line.back() == ']') {
      flush();
      current = ServerEntry();
      current.progId = Trim(line.substr(1, line.size() - 2));
      inSection = !current.progId.empty();
      hasClsid = false;
      continue;
    }
    size_t equals = line.find('=');
    // Unknown keys are ignored. Only the first '=' splits, so a value may itself contain '='.
    if (!inSection || equals == std::string::npos) continue;
    std::string key = Trim(line.substr(0, equals));
    std::string value = Trim(line.substr(equals + 1));
    if (key == "clsid") {
      hasClsid = GuidFromString(value.c_str(), &current.clsid);
    } else if (key == "description") {
      current.description = value;
    } else if (key == "module") {
      current.modulePath = value;
    }
  }
  flush();
  return entries;
}

std::string Format(const std::vector<ServerEntry>& entries) {
  std::string text;
  for (const ServerEntry& entry : entries) {
    text += "[" + entry.progId + "]\n";
    text += "clsid=" + GuidToString(entry.clsid) + "\n";
    text += "description=" + entry.description + "\n";
    text += "module=" + entry.modulePath + "\n\n";
  }
  return text;
}

bool ReadWhole(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  // Reading one byte beyond the limit accepts a file of exactly 1 MiB, while any larger file shows
  // up as a size above the limit.
  std::string text(kMaxFileBytes + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(in.gcount()));
  if (text.size() > kMaxFileBytes) return false;  // not ours: refuse rather than cut
  *out = std::move(text);
  return true;
}

// The rename replaces the old file in one step, so readers see either the old text or the new. On
// any failure the temporary is removed and the old file stays.
HRESULT WriteWhole(const std::string& path, const std::string& text) {
  std::string folder = path.substr(0, path.rfind('/'));
  if (!MakeFolders(folder, 0700)) return E_FAIL;
  std::string temporary = path + ".tmp" + std::to_string(getpid());
  FILE* file = std::fopen(temporary.c_str(), "wb");
  if (file == nullptr) return E_FAIL;
  bool ok = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  // fflush and fclose are checked too, because buffered write errors may surface only there.
  ok = (std::fflush(file) == 0) && ok;
  ok = (std::fclose(file) == 0) && ok;
  if (!ok || std::rename(temporary.c_str(), path.c_str()) != 0) {
    std::remove(temporary.c_str());
    return E_FAIL;
  }
  return S_OK;
}

// The entries; false when a file is there but cannot be read whole, so that
// a rewrite does not drop what it holds.
bool Load(std::vector<ServerEntry>* entries) {
  entries->clear();
  const std::string path = ServerRegistryPath();
  std::string text;
  if (!ReadWhole(path, &text)) {
    // A missing file (ENOENT) counts as an empty registry. Any other read failure, such as a file
    // over the size limit, fails.
    struct stat info;
    return stat(path.c_str(), &info) != 0 && errno == ENOENT;
  }
  *entries = Parse(text);
  return true;
}

std::vector<ServerEntry> Load() {
  std::vector<ServerEntry> entries;
  Load(&entries);
  return entries;
}

}  // namespace

std::string ServerRegistryPath() {
  return UserDataFolder() + "/opc/servers.ini";
}

HRESULT RegisterServer(const ServerEntry& entry) {
  // These texts would not read back as written, because Parse trims blanks, treats brackets as
  // headers and splits lines. For example a ProgID " X" would come back as "X".
  if (entry.progId.empty() || entry.progId != Trim(entry.progId) ||
      entry.progId.find_first_of("[]=") != std::string::npos || HasLineBreak(entry.progId) ||
      HasLineBreak(entry.description) || HasLineBreak(entry.modulePath)) {
    return E_INVALIDARG;
  }
  std::vector<ServerEntry> entries;
  if (!Load(&entries)) return E_FAIL;
  bool replaced = false;
  // Every entry with this ProgID is replaced, not just the first, so duplicates read from the file
  // all take the new values.
  for (ServerEntry& existing : entries) {
    if (existing.progId == entry.progId) {
      existing = entry;
      replaced = true;
    }
  }
  if (!replaced) entries.push_back(entry);
  return WriteWhole(ServerRegistryPath(), Format(entries));
}

HRESULT UnregisterServer(const std::string& progId) {
  std::vector<ServerEntry> entries;
  if (!Load(&entries)) return E_FAIL;
  size_t before = entries.size();
  std::erase_if(entries, [&](const ServerEntry& e) { return e.progId == progId; });
  if (entries.size() == before) return S_FALSE;
  return WriteWhole(ServerRegistryPath(), Format(entries));
}

std::vector<ServerEntry> ListServers() {
  return Load();
}

// The file is reloaded on every call, and the first matching entry wins.
HRESULT FindServer(const std::string& progId, ServerEntry* out) {
  for (const ServerEntry& entry : Load()) {
    if (entry.progId == progId) {
      *out = entry;
      return S_OK;
    }
  }
  return REGDB_E_CLASSNOTREG;
}

}  // namespace platform::com
