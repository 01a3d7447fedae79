/*
 * Loads the data library with dlopen and fills the LibraryBinding slots with dlsym, recording the
 * dlerror text of any failure. UnloadLibrary undoes this and lets the library close its server
 * first.
 */
#include "app/library_binding.h"

#include <dlfcn.h>

#include "cbl/process_log.h"

namespace app {
namespace {

// The pending dlerror() text, "0" when there is none (it is cleared by reading).
std::string TakeDlError() {
  const char* text = dlerror();
  return text != nullptr ? text : "0";
}

// dlerror is cleared before the lookup, so the text read after a failed dlsym belongs to this
// lookup. The slot is written only when the name was found.
template <typename Fn>
bool Bind(LibraryBinding& binding, const char* name, Fn& slot) {
  dlerror();
  void* address = dlsym(binding.handle, name);
  if (address == nullptr) {
    binding.lastError = TakeDlError();
    return false;
  }
  slot = reinterpret_cast<Fn>(address);
  return true;
}

}  // namespace

int LoadLibaryFunc(LibraryBinding& binding, const std::string& folder) {
  binding.InitData = nullptr;
  binding.StartServer = nullptr;
  binding.CloseServer = nullptr;
  binding.ReadData = nullptr;
  binding.WriteData = nullptr;
  binding.SetCallBack = nullptr;
  binding.GetConnNum = nullptr;
  binding.lastError.clear();

  const std::string path = folder + "/" + kLibraryFileName;
  // Reading dlerror here also clears it, so any text read after dlopen comes from this load.
  cbl::WriteLog(0, "GetLastError %s", TakeDlError().c_str());
  binding.handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  const std::string loadError = binding.handle == nullptr ? TakeDlError() : "0";
  cbl::WriteLog(0, "LoadLibrary %s", path.c_str());
  cbl::WriteLog(0, "GetLastError %s", loadError.c_str());
  if (binding.handle == nullptr) {
    binding.lastError = loadError;
    return 0;
  }
  // Binding order matters: a missing name leaves the names before it bound.
  const bool all =
      Bind(binding, kExportNames[0], binding.InitData) && Bind(binding, kExportNames[1], binding.StartServer) &&
      Bind(binding, kExportNames[2], binding.CloseServer) && Bind(binding, kExportNames[3], binding.ReadData) &&
      Bind(binding, kExportNames[4], binding.WriteData) && Bind(binding, kExportNames[5], binding.SetCallBack) &&
      Bind(binding, kExportNames[6], binding.GetConnNum);
  return all ? 1 : 0;
}

void UnloadLibrary(LibraryBinding& binding) {
  if (binding.handle == nullptr) return;
  // CloseServer runs while the library is still mapped; after dlclose its code may be gone.
  if (binding.CloseServer != nullptr) binding.CloseServer();
  binding.CloseServer = nullptr;
  dlclose(binding.handle);
  binding.handle = nullptr;
}

}  // namespace app
