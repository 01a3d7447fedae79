// The session link the channels of a running bridge use: the process session
// state (session/process_session_link.h) plus the catch-up after a gap in
// the value channel, which fetches every group's current values from the
// platform and pushes them into the OPC library as a value change.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

#include "session/process_session_link.h"

namespace app {

class BridgeSessionLink : public session::ProcessSessionLink {
 public:
  // Waits for a catch-up still running.
  ~BridgeSessionLink() override;

  // Starts a catch-up on a thread of its own; a catch-up already running is
  // asked to start over once it ends, so the last gap is always covered.
  void CatchUpValues() override;

  // Asks a running catch-up to stop (it checks between groups) and waits for
  // it. Call before the library is unloaded. Any thread but the catch-up's.
  void StopCatchUp();

  // Number of catch-ups finished (for tests and the log).
  int32_t catchUpsDone() const { return m_done.load(); }

 private:
  void Run();

  std::mutex m_mutex;
  std::thread m_thread;
  bool m_running = false;
  bool m_again = false;
  std::atomic<int32_t> m_stop{0};
  std::atomic<int32_t> m_done{0};
};

// One catch-up pass over the catalogue's groups; each group's fetched values
// go to WriteData as kind 0. Stops early when `stop` becomes non-zero.
// Returns the number of points pushed.
int64_t CatchUpAllGroups(const std::atomic<int32_t>& stop);

}  // namespace app
