/*
 * Implements the channel tests' session link. Login and catalogue access each go through their own
 * mutex, and every PushChanges made while running is appended to a call list. Tests read that list
 * with Calls, or block with WaitForCalls until a predicate holds.
 */
#include "tests/channels/fake_session.h"

namespace channels_test {

FakeSession::FakeSession() = default;

LoginSession FakeSession::Login() {
  std::lock_guard<std::mutex> guard(m_mutex);
  return m_login;
}

void FakeSession::SetLogin(const LoginSession& login) {
  std::lock_guard<std::mutex> guard(m_mutex);
  m_login = login;
}

std::vector<int32_t> FakeSession::BoxIds() {
  // BoxIds and the catalogue edits share m_catalogueMutex rather than m_mutex, so reading box ids
  // does not wait on call recording.
  std::lock_guard<std::mutex> guard(m_catalogueMutex);
  std::vector<int32_t> ids;
  for (const BoxInfo& box : catalogue) ids.push_back(box.boxId);
  return ids;
}

void FakeSession::AddBox(int32_t boxId) {
  std::lock_guard<std::mutex> guard(m_catalogueMutex);
  BoxInfo box;
  box.boxId = boxId;
  catalogue.push_back(box);
}

void FakeSession::EmptyCatalogue() {
  std::lock_guard<std::mutex> guard(m_catalogueMutex);
  catalogue.clear();
}

void FakeSession::PushChanges(MPInfoMap& points, int32_t kind, bool withCatalogue) {
  // Once running is cleared, later pushes are dropped without being recorded or waking any waiter.
  if (!running.load()) return;
  // Notified under the lock: the caller is a detached channel thread.
  std::lock_guard<std::mutex> guard(m_mutex);
  // The points map is copied into the record, but the catalogue is kept only as a pointer to this
  // session's own member, so tests compare it by address.
  m_calls.push_back({kind, withCatalogue ? &catalogue : nullptr, points});
  m_changed.notify_all();
}

std::vector<WriteDataCall> FakeSession::Calls() {
  std::lock_guard<std::mutex> guard(m_mutex);
  return m_calls;
}

void FakeSession::ClearCalls() {
  std::lock_guard<std::mutex> guard(m_mutex);
  m_calls.clear();
}

bool FakeSession::WaitForCalls(const std::function<bool(const std::vector<WriteDataCall>&)>& done,
                               std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> guard(m_mutex);
  // The predicate is checked on entry and after each notify, always under m_mutex; the result is
  // false if it still fails when the timeout runs out.
  return m_changed.wait_for(guard, timeout, [&] { return done(m_calls); });
}

}  // namespace channels_test
