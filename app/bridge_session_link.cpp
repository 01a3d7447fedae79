/*
 * Runs the value catch-up on a background thread. CatchUpValues starts one pass over every
 * catalogue group, and a request that arrives while a pass runs sets m_again, so Run loops once
 * more instead of starting a second thread. The mutex guards m_running, m_again and the thread
 * handle, while CatchUpAllGroups reads the atomic stop flag without it, between groups.
 * StopCatchUp sets stop, takes the thread out under the lock and joins it outside the lock, so Run
 * can still take the lock to finish.
 */
#include "app/bridge_session_link.h"

#include "cbl/process_log.h"
#include "cloud/platform_api.h"
#include "session/session_state.h"

namespace app {

int64_t CatchUpAllGroups(const std::atomic<int32_t>& stop) {
  const LoginSession login = session::CurrentLoginSession();
  int64_t pushed = 0;
  for (const auto& [boxId, groupId] : session::CatalogueGroupKeys()) {
    if (stop.load() != 0) break;
    MPGroupInfo group;
    if (!session::CopyCatalogueGroup(boxId, groupId, group)) continue;
    // The copy holds the configuration the value texts are converted with;
    // a failed fetch keeps what it read so far and pushes that.
    if (cloud::GetAllMPDataForGroup(login, boxId, group) != 0) {
      cbl::WriteLog(2, "CatchUp GetAllMPDataForGroup Faild! boxId:%d groupId:%d", boxId, groupId);
    }
    // A stop seen after the fetch drops that group's points instead of pushing them; an empty
    // group has nothing to push.
    if (group.points.empty() || stop.load() != 0) continue;
    if (session::CallWriteData(&group.points, kWriteDataValues, nullptr)) {
      pushed += static_cast<int64_t>(group.points.size());
    }
  }
  return pushed;
}

BridgeSessionLink::~BridgeSessionLink() {
  StopCatchUp();
}

void BridgeSessionLink::CatchUpValues() {
  std::lock_guard<std::mutex> guard(m_mutex);
  if (m_stop.load() != 0) return;
  if (m_running) {
    m_again = true;
    return;
  }
  // The finished thread must be joined first, because assigning to a std::thread that is still
  // joinable terminates the program.
  if (m_thread.joinable()) m_thread.join();  // a finished one
  m_running = true;
  m_thread = std::thread([this] { Run(); });
}

void BridgeSessionLink::Run() {
  for (;;) {
    cbl::WriteLog(0, "%s", "CatchUp start!");
    const int64_t pushed = CatchUpAllGroups(m_stop);
    cbl::WriteLog(0, "CatchUp end! points:%lld", static_cast<long long>(pushed));
    m_done.fetch_add(1);
    std::lock_guard<std::mutex> guard(m_mutex);
    if (!m_again || m_stop.load() != 0) {
      m_running = false;
      return;
    }
    m_again = false;
  }
}

void BridgeSessionLink::StopCatchUp() {
  std::thread finishing;
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_stop.store(1);
    finishing = std::move(m_thread);
  }
  if (finishing.joinable()) finishing.join();
}

}  // namespace app
