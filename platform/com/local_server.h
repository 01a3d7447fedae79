// Serves a registered class to other processes of the same user over a Unix
// socket: $XDG_RUNTIME_DIR/opc/<class id>.sock (mode 0600, in a folder of
// mode 0700). Each accepted connection is one activation: the factory's
// CreateInstance runs for it with the peer's user as the calling client,
// the object's IMessageEndpoint (message_endpoint.h) then answers the
// connection's requests, and closing the connection releases the object.
#pragma once

#include <atomic>
#include <memory>

#include "platform/com/unknown.h"

namespace platform::com {

class LocalServer {
 public:
  // Binds the class's socket and starts accepting. CO_E_OBJISREG when a live
  // process already serves the class; a socket nobody answers on is removed
  // and bound anew. `factory` must outlive the server. With `singleUse`, the
  // flag is set by the first activation (here or in-process) and later
  // connections are answered REGDB_E_CLASSNOTREG.
  static HRESULT Start(REFCLSID clsid, IClassFactory* factory, std::shared_ptr<std::atomic<bool>> singleUse,
                       std::unique_ptr<LocalServer>* out);
  // Stops accepting, closes every connection, waits for their threads,
  // removes the socket file.
  virtual ~LocalServer() = default;

 protected:
  LocalServer() = default;
};

}  // namespace platform::com
