// A test host for libtagdepot.so: a private folder per test holding a copy of
// the library (so its Log/ and sevconf.ini land there), private XDG folders
// for the server registry and the activation sockets, the library loaded
// with dlopen and its seven exports bound with dlsym.
#pragma once

#include <string>

#include "shared/catalog.h"
#include "tagdepot/tagdepot_api.h"

namespace tagdepot_test {

// Reads a whole file; empty when missing.
std::string ReadFile(const std::string& path);
// Number of lines of `text` that end with `message` (log lines carry a tag
// and a time stamp before the message); with `levelTag` ("[INFO]",
// "[ERROR]") only lines starting with it.
int CountLines(const std::string& text, const std::string& message, const std::string& levelTag = "");

class TagdepotHost {
 public:
  // Copies the library into `folder`, points XDG_DATA_HOME and
  // XDG_RUNTIME_DIR into it, and writes `sevconf` as its sevconf.ini unless
  // empty. Does not load yet.
  explicit TagdepotHost(const std::string& folder, const std::string& sevconf = "");
  // Leaves a loaded library loaded: the process's exit runs its unload
  // steps, as for a host that never unloads it.
  ~TagdepotHost();
  TagdepotHost(const TagdepotHost&) = delete;
  TagdepotHost& operator=(const TagdepotHost&) = delete;

  // dlopen and bind all seven exports; false with the reason in `error()`.
  bool load();
  // dlclose: runs the library's unload steps.
  void unload();
  bool loaded() const { return m_handle != nullptr; }
  const std::string& error() const { return m_error; }

  std::string libraryPath() const { return m_folder + "/libtagdepot.so"; }
  std::string sevconfPath() const { return m_folder + "/sevconf.ini"; }
  std::string logText() const { return ReadFile(m_folder + "/Log/tagdepot.log"); }
  std::string registryPath() const { return m_folder + "/data/opc/servers.ini"; }

  TagdepotInitDataFn InitData = nullptr;
  TagdepotStartServerFn StartServer = nullptr;
  TagdepotCloseServerFn CloseServer = nullptr;
  TagdepotSetCallBackFn SetCallBack = nullptr;
  TagdepotWriteDataFn WriteData = nullptr;
  TagdepotReadDataFn ReadData = nullptr;
  TagdepotGetConnNumFn GetConnNum = nullptr;

 private:
  std::string m_folder;
  void* m_handle = nullptr;
  std::string m_error;
};

// Builders for catalogue records (zero-filled, then the given fields).
MPInfo MakePoint(int32_t monitorId, const std::wstring& name, int32_t dataId, int32_t addrType = 1,
                 int32_t roleType = 3);
BoxInfo& AddBox(BoxInfoList& catalogue, int32_t boxId, const std::wstring& name, int32_t state = 1);
MPGroupInfo& AddGroup(BoxInfo& box, int32_t groupId, const std::wstring& name);
MPInfo& AddPoint(MPGroupInfo& group, const MPInfo& point);

}  // namespace tagdepot_test
