// A session link for the channel tests: a login, a catalogue of its own, a
// service-running switch, the status it was told, the stop flag and the
// write path objects (open), and a copy of every change set it was handed.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include "channels/session_link.h"

namespace channels_test {

struct WriteDataCall {
  int32_t kind = 0;
  BoxInfoList* catalogue = nullptr;
  MPInfoMap points;
};

// Status codes as the session announces them.
enum class LinkStatus { None, Reconnected, Dropped };

class FakeSession : public channels::SessionLink {
 public:
  FakeSession();

  LoginSession Login() override;
  std::vector<int32_t> BoxIds() override;
  // Records a copy while running (ADU with &catalogue); notifies waiters.
  void PushChanges(MPInfoMap& points, int32_t kind, bool withCatalogue) override;
  void ChannelReconnected() override { status = LinkStatus::Reconnected; }
  void ChannelDropped() override { status = LinkStatus::Dropped; }
  bool StopWanted() override { return stopWanted.load(); }
  void WantStop() override { stopWanted = true; }
  platform::sync::Semaphore& WriteLock() override { return writeLock; }
  platform::sync::Event& WriteSent() override { return writeSent; }

  void SetLogin(const LoginSession& login);
  // Box ids are read from `catalogue` under its mutex; EmptyCatalogue empties
  // it under the same mutex, as the session does.
  void AddBox(int32_t boxId);
  void EmptyCatalogue();

  std::vector<WriteDataCall> Calls();
  void ClearCalls();
  // Waits (up to `timeout`) until `done` holds for the recorded calls.
  bool WaitForCalls(const std::function<bool(const std::vector<WriteDataCall>&)>& done,
                    std::chrono::milliseconds timeout = std::chrono::seconds(20));

  BoxInfoList catalogue;
  std::atomic<bool> running{true};
  std::atomic<LinkStatus> status{LinkStatus::None};
  std::atomic<bool> stopWanted{false};
  platform::sync::Semaphore writeLock{1, 1};
  platform::sync::Event writeSent{platform::sync::Event::Reset::Manual};

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  LoginSession m_login;
  std::mutex m_catalogueMutex;
  std::vector<WriteDataCall> m_calls;
};

}  // namespace channels_test
