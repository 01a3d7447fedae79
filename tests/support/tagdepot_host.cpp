/*
 * Implements the per-test host for libtagdepot.so and the helpers the tests use around it. The
 * constructor prepares a folder with a copy of the library, data and run subfolders, and
 * process-wide XDG variables pointing into them. load then dlopens that copy and binds the seven
 * exports into the public function pointers, and unload closes it and clears them. ReadFile and
 * CountLines let tests inspect the library's log, while MakePoint, AddBox, AddGroup and AddPoint
 * build catalogue records through SetFixedText.
 */
#include "tests/support/tagdepot_host.h"

#include <dlfcn.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tagdepot_test {
namespace fs = std::filesystem;

std::string ReadFile(const std::string& path) {
  // For a missing file the stream is not open, so nothing is copied and the result is empty.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A line counts when it starts with levelTag and ends with message. An empty levelTag compares
// zero characters and so matches every line. With tag "[INFO]" and message "InitData end", "[INFO]
// <time> InitData end" counts, but the same line tagged "[ERROR]" does not.
int CountLines(const std::string& text, const std::string& message, const std::string& levelTag) {
  int count = 0;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    // On a line shorter than the tag, the comparison covers the whole line, which differs from the
    // tag, so the line is skipped.
    if (line.compare(0, levelTag.size(), levelTag) != 0) continue;
    // The size test comes first so that the offset line.size() - message.size() cannot wrap
    // around.
    if (line.size() >= message.size() && line.compare(line.size() - message.size(), message.size(), message) == 0) {
      ++count;
    }
  }
  return count;
}

TagdepotHost::TagdepotHost(const std::string& folder, const std::string& sevconf) : m_folder(folder) {
  // Overwrites any copy already in the folder, so a reused folder always gets the current build.
  fs::copy_file(std::string(TAGWELL_BIN_DIR) + "/libtagdepot.so", libraryPath(), fs::copy_options::overwrite_existing);
  fs::create_directories(m_folder + "/data");
  fs::create_directories(m_folder + "/run");
  // The run folder becomes XDG_RUNTIME_DIR and is made owner-only (0700).
  chmod((m_folder + "/run").c_str(), 0700);
  // setenv with overwrite changes the whole test process's environment, so the host constructed
  // last decides both variables for every later load.
  setenv("XDG_DATA_HOME", (m_folder + "/data").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", (m_folder + "/run").c_str(), 1);
  // With an empty sevconf no file is written at all.
  if (!sevconf.empty()) std::ofstream(sevconfPath(), std::ios::binary) << sevconf;
}

TagdepotHost::~TagdepotHost() = default;

template <typename Fn>
static bool Bind(void* handle, const char* name, Fn& slot, std::string& error) {
  slot = reinterpret_cast<Fn>(dlsym(handle, name));
  if (slot == nullptr) error = std::string("missing export ") + name;
  return slot != nullptr;
}

bool TagdepotHost::load() {
  // RTLD_NOW resolves every symbol here, so an unresolved one makes dlopen fail now rather than at
  // a later call. RTLD_LOCAL keeps the copy's symbols out of the lookups of libraries loaded
  // later.
  m_handle = dlopen(libraryPath().c_str(), RTLD_NOW | RTLD_LOCAL);
  if (m_handle == nullptr) {
    const char* why = dlerror();
    m_error = why != nullptr ? why : "dlopen failed";
    return false;
  }
  // && stops at the first missing export, so m_error names only that one and the later slots stay
  // null; the handle stays open either way.
  return Bind(m_handle, "InitData", InitData, m_error) && Bind(m_handle, "StartServer", StartServer, m_error) &&
         Bind(m_handle, "CloseServer", CloseServer, m_error) && Bind(m_handle, "ReadData", ReadData, m_error) &&
         Bind(m_handle, "WriteData", WriteData, m_error) && Bind(m_handle, "SetCallBack", SetCallBack, m_error) &&
         Bind(m_handle, "GetConnNum", GetConnNum, m_error);
}

void TagdepotHost::unload() {
  if (m_handle != nullptr) dlclose(m_handle);
  m_handle = nullptr;
  // The pointers are cleared because they pointed into the image that dlclose just released.
  InitData = nullptr;
  StartServer = nullptr;
  CloseServer = nullptr;
  SetCallBack = nullptr;
  WriteData = nullptr;
  ReadData = nullptr;
  GetConnNum = nullptr;
}

MPInfo MakePoint(int32_t monitorId, const std::wstring& name, int32_t dataId, int32_t addrType, int32_t roleType) {
  // Value-initialisation zero-fills every field, including boxId, state and groupName, which tests
  // set by hand where needed.
  MPInfo point{};
  point.monitorId = monitorId;
  SetFixedText(point.monitorName, name);
  point.dataId = dataId;
  point.addrType = addrType;
  point.roleType = roleType;
  return point;
}

BoxInfo& AddBox(BoxInfoList& catalogue, int32_t boxId, const std::wstring& name, int32_t state) {
  BoxInfo& box = catalogue.emplace_back();
  box.boxId = boxId;
  SetFixedText(box.boxName, name);
  box.state = state;
  return box;
}

MPGroupInfo& AddGroup(BoxInfo& box, int32_t groupId, const std::wstring& name) {
  MPGroupInfo& group = box.groups.emplace_back();
  group.groupId = groupId;
  SetFixedText(group.groupName, name);
  return group;
}

MPInfo& AddPoint(MPGroupInfo& group, const MPInfo& point) {
  // Points are keyed by monitorId. emplace leaves an existing entry with that id unchanged and
  // returns it, so a duplicate id keeps the first point.
  return group.points.emplace(point.monitorId, point).first->second;
}

}  // namespace tagdepot_test
