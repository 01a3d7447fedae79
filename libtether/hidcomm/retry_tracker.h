// The receiving side's bookkeeping of HID file data: which packages are
// missing, and when to ask the sender for them again. File data goes without
// acknowledgement; the receiver asks for each gap at once, again on every
// retry pass (at most every 20 packages), at most 10 times per package, and
// tells the sender once everything arrived (kAllReceivedId).
//
// Used by the read thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>

namespace hidcomm {

constexpr uint32_t kAllReceivedId = 0x7FFFFFFF;
constexpr int kRetryRequestsPerPackage = 10;
constexpr uint32_t kRetryPassInterval = 20;

class RetryTracker {
 public:
  // Sends one retry request (a packageId, or kAllReceivedId).
  using AskFn = std::function<void(uint32_t packageId)>;

  // A new incoming file of `endPackageId` packages (0: nothing is tracked).
  void reset(uint32_t endPackageId);
  // After every data package: 0; -1 when no file is tracked or the id lies
  // outside it (such a package must not be stored).
  int check_RetryId(uint32_t packageId, const AskFn& ask);

  bool allReceived() const { return m_allReceived; }
  const std::map<uint32_t, int>& missing() const { return m_missing; }
  uint32_t endPackageId() const { return m_endPackageId; }

 private:
  // Asks for every missing package that has requests left; true when none
  // is missing (one out of requests still counts as missing).
  // With `askExhausted`, packages out of requests are asked for too.
  bool retryPass(const AskFn& ask, bool askExhausted = false);

  uint32_t m_checkpoint = 0;
  uint32_t m_expected = 0;
  uint32_t m_endPackageId = 0;
  bool m_allReceived = false;
  std::map<uint32_t, int> m_missing;  // packageId -> requests left
};

}  // namespace hidcomm
