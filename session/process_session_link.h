// The push channels' link to this process's session state
// (session/session_state.h): the login, the catalogue's box ids, the bound
// WriteData gated by serviceRunning, serviceStatus, channelStopFlag and the
// write path objects. Stateless; thread-safe as the state it reads.
#pragma once

#include "channels/session_link.h"

namespace session {

class ProcessSessionLink : public channels::SessionLink {
 public:
  LoginSession Login() override;
  std::vector<int32_t> BoxIds() override;
  // ADU changes carry the address of the process-wide catalogue.
  void PushChanges(MPInfoMap& points, int32_t kind, bool withCatalogue) override;
  // SERVICE_WEBSOCKET_CONN_SUCCESS and SERVICE_WEBSOCKET_DISCONN_ERROR.
  void ChannelReconnected() override;
  void ChannelDropped() override;
  bool StopWanted() override;
  void WantStop() override;
  platform::sync::Semaphore& WriteLock() override;
  platform::sync::Event& WriteSent() override;
};

}  // namespace session
