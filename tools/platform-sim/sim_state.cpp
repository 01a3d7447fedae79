/*
 * Holds the simulator's shared state behind one mutex, each method locking it for its whole body.
 * Login compares the MD5 of a user's stored clear-text password with the given digest and hands
 * out a session id on first success; m_sids maps each id to the user's index so userOfSid can
 * resolve it later. Faults are kept in insertion order, matched by path and counted down by
 * takeFault. Request records and write-backs are capped, the oldest going first.
 */
#include "tools/platform-sim/sim_state.h"

#include "cloud/md5_hex.h"

namespace platform_sim {
namespace {

// Each FaultKind paired with its control-API name; both lookups below scan this table linearly.
constexpr std::pair<FaultKind, const char*> kFaultNames[] = {
    {FaultKind::kDelay, "delay"},           {FaultKind::kDrop, "drop"}, {FaultKind::kEmpty, "empty"},
    {FaultKind::kHtml500, "html500"},       {FaultKind::kCode, "code"}, {FaultKind::kCodeString, "codeString"},
    {FaultKind::kMissingKey, "missingKey"},
};

}  // namespace

bool FaultKindFromName(const std::string& name, FaultKind& kind) {
  for (const auto& [value, text] : kFaultNames) {
    if (name == text) {
      kind = value;
      return true;
    }
  }
  return false;
}

const char* FaultKindName(FaultKind kind) {
  for (const auto& [value, text] : kFaultNames) {
    if (value == kind) return text;
  }
  // Returned for a value missing from the table.
  return "?";
}

// Sids preset in the catalogue are registered up front, so requests carrying them work without a
// login; if two users share one, the later user wins.
SimState::SimState(SimCatalog catalog) : m_catalog(std::move(catalog)) {
  for (size_t i = 0; i < m_catalog.users.size(); ++i) {
    if (!m_catalog.users[i].sid.empty()) m_sids[m_catalog.users[i].sid] = i;
  }
}

std::optional<SimUser> SimState::login(const std::string& alias, const std::string& passwordMd5) {
  std::lock_guard lock(m_lock);
  for (size_t i = 0; i < m_catalog.users.size(); ++i) {
    SimUser& user = m_catalog.users[i];
    // The caller's digest must be in the same hex form Md5HexOfBytes produces, or no user matches.
    if (user.alias != alias || cloud::Md5HexOfBytes(user.password) != passwordMd5) continue;
    // A sid is made only once per user; later logins return the same one.
    if (user.sid.empty()) {
      // Distinct per user and per run of the simulator.
      user.sid = cloud::Md5HexOfBytes(alias + "#" + std::to_string(m_nextSid++) + "#" +
                                      std::to_string(reinterpret_cast<uintptr_t>(this)));
      // m_nextSid grows with every sid handed out, and the object's address varies between runs,
      // so the hashed text differs per user and per run.
      m_sids[user.sid] = i;
    }
    return user;
  }
  return std::nullopt;
}

std::optional<SimUser> SimState::userOfSid(const std::string& sid) const {
  std::lock_guard lock(m_lock);
  const auto found = m_sids.find(sid);
  if (found == m_sids.end()) return std::nullopt;
  // A copy, so the caller can use it after the lock is released.
  return m_catalog.users[found->second];
}

void SimState::withCatalog(const std::function<void(const SimCatalog&)>& read) const {
  std::lock_guard lock(m_lock);
  read(m_catalog);
}

void SimState::updateCatalog(const std::function<void(SimCatalog&)>& change) {
  std::lock_guard lock(m_lock);
  change(m_catalog);
}

std::string SimState::catalogJson() const {
  std::lock_guard lock(m_lock);
  return SimCatalogToJson(m_catalog);
}

bool SimState::setPointValue(int32_t groupId, int32_t monitorId, const std::string& value, int32_t state) {
  std::lock_guard lock(m_lock);
  for (SimBoxList& list : m_catalog.lists) {
    for (SimBox& box : list.boxes) {
      for (SimGroup& group : box.groups) {
        // Group ids are unique across the catalogue, so the first group with a matching id is the
        // only one to search.
        if (group.groupId != groupId) continue;
        for (SimPoint& point : group.points) {
          if (point.monitorId != monitorId) continue;
          point.value = value;
          point.state = state;
          return true;
        }
      }
    }
  }
  return false;
}

void SimState::addFault(const Fault& fault) {
  std::lock_guard lock(m_lock);
  m_faults.push_back(fault);
}

void SimState::clearFaults() {
  std::lock_guard lock(m_lock);
  m_faults.clear();
}

std::optional<Fault> SimState::takeFault(const std::string& path) {
  std::lock_guard lock(m_lock);
  for (auto it = m_faults.begin(); it != m_faults.end(); ++it) {
    // "*" matches any path and the first match in insertion order wins, so an earlier "*" fault
    // shadows a later one for a specific path.
    if (it->path != "*" && it->path != path) continue;
    const Fault fault = *it;
    // Copied before erasing, since erase invalidates it. A positive count goes down per use, e.g.
    // 2 becomes 1, then 0 and the fault is removed; -1 or any other non-positive count is never
    // decremented and stays until clearFaults.
    if (it->count > 0 && --it->count == 0) m_faults.erase(it);
    return fault;
  }
  return std::nullopt;
}

void SimState::recordRequest(RequestRecord record) {
  std::lock_guard lock(m_lock);
  // At the cap the oldest record is dropped first, keeping at most kMaxRequestRecords.
  if (m_requests.size() >= kMaxRequestRecords) m_requests.pop_front();
  m_requests.push_back(std::move(record));
}

std::vector<RequestRecord> SimState::requests() const {
  std::lock_guard lock(m_lock);
  return {m_requests.begin(), m_requests.end()};
}

void SimState::clearRequests() {
  std::lock_guard lock(m_lock);
  m_requests.clear();
}

void SimState::recordWriteBack(std::string message) {
  std::lock_guard lock(m_lock);
  // Same cap rule as the request records: the oldest write-back goes first.
  if (m_writeBacks.size() >= kMaxWriteBacks) m_writeBacks.erase(m_writeBacks.begin());
  m_writeBacks.push_back(std::move(message));
}

std::vector<std::string> SimState::writeBacks() const {
  std::lock_guard lock(m_lock);
  return m_writeBacks;
}

void SimState::clearWriteBacks() {
  std::lock_guard lock(m_lock);
  m_writeBacks.clear();
}

}  // namespace platform_sim
