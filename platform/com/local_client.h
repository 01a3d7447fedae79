// The client side of a local activation connection (see local_server.h):
// connects to a class's socket, waits for the server's hello, then carries
// requests and their replies; events the server pushes go to a handler.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "platform/com/guid.h"
#include "platform/com/hresult.h"
#include "platform/com/message_frame.h"

namespace platform::com {

class LocalConnection {
 public:
  // Receives each event: its name and the whole message. Runs on the
  // connection's reader thread; calls never overlap.
  using EventHandler = std::function<void(const std::string& event, const cJSON* message)>;

  // Connects to the server of `clsid` in $XDG_RUNTIME_DIR/opc and reads its
  // hello. Results: S_OK; REGDB_E_CLASSNOTREG when no server listens;
  // E_ACCESSDENIED when the socket or the server refuses this user;
  // CO_E_SERVER_EXEC_FAILURE when the server answers no proper hello within
  // `timeout`; or the failure the server's hello names. *error explains.
  static HRESULT Open(REFCLSID clsid, std::chrono::milliseconds timeout, std::unique_ptr<LocalConnection>* out,
                      std::string* error);
  // Closes the connection and waits for the reader thread.
  virtual ~LocalConnection() = default;

  // Set before the first request that may cause events.
  virtual void SetEventHandler(EventHandler handler) = 0;

  // Sends {"type":"request","id":..,"method":method,"params":params} and
  // waits up to `timeout` for the reply. Returns the reply's "hresult" and
  // gives its "result" (possibly null) and "error" text; RPC_E_DISCONNECTED
  // when the connection ends first, RPC_E_TIMEOUT when no reply comes.
  // Thread-safe; must not be called from the event handler.
  virtual HRESULT Call(const char* method, JsonPtr params, JsonPtr* result, std::string* error,
                       std::chrono::milliseconds timeout) = 0;

  // The user name the server saw (from its hello).
  virtual const std::string& serverUser() const = 0;
  // False once the connection has ended.
  virtual bool connected() const = 0;

 protected:
  LocalConnection() = default;
};

}  // namespace platform::com
