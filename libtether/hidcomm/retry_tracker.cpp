#include "libtether/hidcomm/retry_tracker.h"

#include "libtether/log.h"

namespace hidcomm {

void RetryTracker::reset(uint32_t endPackageId) {
  m_checkpoint = 0;
  m_expected = 0;
  m_endPackageId = endPackageId;
  m_allReceived = false;
  m_missing.clear();
}

int RetryTracker::check_RetryId(uint32_t packageId, const AskFn& ask) {
  if (m_endPackageId == 0) {
    TETHER_LOG_ERROR("end package id is 0.");
    return -1;
  }
  // Ids beyond the file would grow the missing map without bound.
  if (packageId >= m_endPackageId) {
    TETHER_LOG_ERROR("package id %u is beyond the end package id %u.", packageId, m_endPackageId);
    return -1;
  }
  if (packageId > m_expected) {
    for (uint32_t id = m_expected; id < packageId; ++id) m_missing.emplace(id, kRetryRequestsPerPackage);
    retryPass(ask);
    m_expected = packageId + 1;
  } else if (packageId < m_expected) {
    m_missing.erase(packageId);
  } else {
    m_expected = packageId + 1;
  }
  if (m_expected - m_checkpoint > kRetryPassInterval) retryPass(ask);
  // At the end a package out of requests is asked for again: the sender is
  // waiting, and a package it sends after a silent wait lands here.
  if (m_expected == m_endPackageId && retryPass(ask, packageId + 1 == m_endPackageId)) {
    ask(kAllReceivedId);
    m_allReceived = true;
  }
  return 0;
}

bool RetryTracker::retryPass(const AskFn& ask, bool askExhausted) {
  m_checkpoint = m_expected;
  if (m_missing.empty()) return true;
  // A package out of requests stays missing: forgetting it would let the
  // all-received notice go out for a file with a hole.
  for (auto& [id, left] : m_missing) {
    if (left <= 0 && !askExhausted) continue;
    ask(id);
    --left;
  }
  return false;
}

}  // namespace hidcomm
