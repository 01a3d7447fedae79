// A shared module for the unload test: it links its own copy of the COM
// stand-in and registers a class for local activation when asked.
#include "platform/com/activation.h"

namespace {

class Factory final : public platform::com::Uncounted<IClassFactory> {
 public:
  HRESULT QueryInterface(REFIID iid, void** out) override {
    return platform::com::QueryInterfaceFrom({{IID_IUnknown, this}, {IID_IClassFactory, this}}, iid, out);
  }
  HRESULT CreateInstance(IUnknown*, REFIID, void** out) override {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  HRESULT LockServer(BOOL) override { return S_OK; }
};

Factory g_factory;

}  // namespace

extern "C" __attribute__((visibility("default"))) int RegisterModuleClass(const CLSID* clsid) {
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  DWORD cookie = 0;
  return CoRegisterClassObject(*clsid, &g_factory, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie);
}
