/*
 * Implements the channels' SessionLink by forwarding each call to the process-wide session state.
 * The login and box ids come back as copies, the status and stop flags are relaxed atomics, and
 * the write lock and write-sent event are the shared process-wide objects.
 */
#include "session/process_session_link.h"

#include "session/session_state.h"

namespace session {

LoginSession ProcessSessionLink::Login() {
  return CurrentLoginSession();
}

std::vector<int32_t> ProcessSessionLink::BoxIds() {
  return CatalogueBoxIds();
}

void ProcessSessionLink::PushChanges(MPInfoMap& points, int32_t kind, bool withCatalogue) {
  // This early test only saves the call; CallWriteData checks serviceRunning again under the push
  // lock.
  if (serviceRunning.load(std::memory_order_relaxed) == 0) return;
  CallWriteData(&points, kind, withCatalogue ? &Catalogue() : nullptr);
}

void ProcessSessionLink::ChannelReconnected() {
  serviceStatus.store(SERVICE_WEBSOCKET_CONN_SUCCESS, std::memory_order_relaxed);
}

void ProcessSessionLink::ChannelDropped() {
  serviceStatus.store(SERVICE_WEBSOCKET_DISCONN_ERROR, std::memory_order_relaxed);
}

bool ProcessSessionLink::StopWanted() {
  return channelStopFlag.load(std::memory_order_relaxed) != 0;
}

void ProcessSessionLink::WantStop() {
  channelStopFlag.store(1, std::memory_order_relaxed);
}

platform::sync::Semaphore& ProcessSessionLink::WriteLock() {
  return TheWriteLock();
}

platform::sync::Event& ProcessSessionLink::WriteSent() {
  return TheWriteSentEvent();
}

}  // namespace session
