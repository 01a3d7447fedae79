// What an object created for a local connection offers the connection:
// requests arrive as a method name and JSON parameters, and the object can
// push events back through the connection's sink at any time.
#pragma once

#include <cjson/cJSON.h>

#include <string>

#include "platform/com/unknown.h"

extern const IID IID_IMessageEndpoint;

namespace platform::com {

// The connection side, given to the endpoint by Connect. Thread-safe.
class IMessageSink {
 public:
  // Sends {"type":"event","event":<event>,...body's members}. Takes `body`
  // (an object, may be null). False when the connection is gone.
  virtual bool SendEvent(const char* event, cJSON* body) = 0;
  // Ends the connection after what was sent so far (the object is then
  // released by the connection).
  virtual void Close() = 0;

 protected:
  ~IMessageSink() = default;
};

}  // namespace platform::com

class IMessageEndpoint : public IUnknown {
 public:
  // Called once before the first request; `sink` stays valid until
  // Disconnect returns.
  virtual HRESULT Connect(platform::com::IMessageSink* sink) = 0;
  // Answers one request. On success *result receives the reply's "result"
  // (an object owned by the caller, may be null); a failure HRESULT is sent
  // back as the reply's "hresult" with `error` (when set) as its text.
  // Requests of one connection arrive one at a time.
  virtual HRESULT Call(const char* method, const cJSON* params, cJSON** result, std::string* error) = 0;
  // The connection is closing: no more requests, the sink must not be used.
  virtual void Disconnect() = 0;

 protected:
  ~IMessageEndpoint() = default;
};
