#include "platform/com/local_server.h"

namespace com {

HRESULT LocalServer::Start(REFCLSID, IClassFactory*, std::unique_ptr<LocalServer>* out) {
  out->reset();
  return S_OK;
}

}  // namespace com
