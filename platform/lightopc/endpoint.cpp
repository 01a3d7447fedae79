// The client object's face to a local connection: JSON requests in, JSON
// results and events out.
#include "platform/lightopc/client.h"

namespace lightopc::detail {

HRESULT Client::Connect(com::IMessageSink* sink) {
  std::lock_guard<std::mutex> lock(mutex_);
  sink_ = sink;
  return S_OK;
}

HRESULT Client::Call(const char*, const cJSON*, cJSON** result, std::string* error) {
  *result = nullptr;
  *error = "not available yet";
  return E_NOTIMPL;
}

void Client::Disconnect() {
  std::lock_guard<std::mutex> lock(mutex_);
  sink_ = nullptr;
}

}  // namespace lightopc::detail
