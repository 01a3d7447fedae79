// Everything the push channels need of the session they run in, and nothing
// more: the login, the box ids, a way into the OPC library, the status the
// tray shows, the stop flag, and the write path objects.
//
// The session supplies the real link (session/process_session_link.h); tests
// bind a small fake. One link is bound at a time (BindSessionLink); each
// channel thread and each write callback keeps the link it read for as long
// as it runs.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/sync/event.h"
#include "platform/sync/semaphore.h"
#include "session/login_session.h"
#include "shared/catalog.h"

namespace channels {

class SessionLink {
 public:
  virtual ~SessionLink() = default;

  // The login the channel URLs are signed for. A copy; any thread.
  virtual LoginSession Login() = 0;
  // The ids of the catalogue's boxes in catalogue order, for the BOXStatus
  // subscription: every box or none, never a torn list. Any thread.
  virtual std::vector<int32_t> BoxIds() = 0;
  // Hands a change set of `kind` (a WriteDataKind or an unknown ADU operType)
  // to the library's WriteData, with the catalogue when `withCatalogue`, but
  // only while the service runs and WriteData is bound. Several channel
  // threads may push at once.
  virtual void PushChanges(MPInfoMap& points, int32_t kind, bool withCatalogue) = 0;
  // A channel came back after a drop, or dropped: the status the tray shows.
  virtual void ChannelReconnected() = 0;
  virtual void ChannelDropped() = 0;
  // The value channel is connected again after a drop and has sent its
  // subscription: values that changed during the gap were never pushed, so
  // the session fetches them afresh. Must not block the channel thread.
  virtual void CatchUpValues() {}
  // The channel stop flag: set by StopChannels, cleared by the session
  // before it starts the supervisor. Relaxed, last writer wins.
  virtual bool StopWanted() = 0;
  virtual void WantStop() = 0;
  // The write lock (a semaphore of one) serialising write callbacks, and the
  // manual-reset event the COV sending thread sets once a written point's
  // message is handed to the connection. The session opens them at every
  // service start and closes them at exit, releasing blocked writers.
  virtual platform::sync::Semaphore& WriteLock() = 0;
  virtual platform::sync::Event& WriteSent() = 0;
};

// Binds the link the channels and the write callback use (null: none).
// Thread-safe; bind before starting the supervisor.
void BindSessionLink(std::shared_ptr<SessionLink> link);
std::shared_ptr<SessionLink> BoundSessionLink();

}  // namespace channels
