// CHidChannel: the package protocol over one HID device. Every package is
// one report. A read thread dispatches what the device sends; callers'
// threads send requests, answers and file data. File data goes without
// acknowledgement: the receiver asks for missing packages (RETRY) and
// announces completion with kAllReceivedId.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "libtether/hidcomm/chid.h"
#include "libtether/hidcomm/retry_tracker.h"
#include "libtether/message_link.h"

namespace hidcomm {

struct HidTimings {
  int reportWriteTimeoutMs = 500;
  int readTimeoutMs = 500;
  // The sender's wait for the all-received notice, and how many silent ones
  // in a row it makes before giving up.
  int completionWaitMs = 1000;
  int completionWaits = 4;
  int stopWaitMs = 4000;
};

class CHidChannel {
 public:
  using RequestHandler = std::function<void(const tether::CPackage&)>;
  using DataHandler = std::function<void(const tether::CPackage&)>;
  // A report that is not a package (the raw version reply).
  using RawDataHandler = std::function<void(const uint8_t* report, size_t length)>;

  explicit CHidChannel(std::shared_ptr<HidBackend> backend, HidTimings timings = {});
  virtual ~CHidChannel();
  CHidChannel(const CHidChannel&) = delete;
  CHidChannel& operator=(const CHidChannel&) = delete;

  // Opens the first matching device (0 matches any id): 0 or -1.
  int init(uint16_t vendorId, uint16_t productId);
  // 0; -1 not initialised; -2 thread could not start.
  int start(RequestHandler onRequest, DataHandler onData, RawDataHandler onRaw);
  void stop();
  // Stops and closes the device.
  void close();
  bool initialised() const { return m_initialised.load(); }

  // One request (NOREPLY when timeoutMs <= 0); codes of tether::MessageLink::send_data.
  int sendRequest(const std::string& payload, std::string* response, int timeoutMs);
  int reply(uint16_t type, uint32_t sessionId, const std::string& text);
  // Sends file data as DATA_NOACK packages and waits for the all-received
  // notice, resending what the receiver asks for: 0; -1 not initialised;
  // -2 cut failed; -3 a report could not be written; -6 no notice.
  int sendFileData(const std::string& data);
  // One RETRY_NOACK package carrying `packageId`, not awaited: 0 or negative.
  int send_RetryId(uint32_t packageId);
  // One report that is not a package: byte 0, then `text`, zero-filled.
  int send_raw(const std::string& text, int timeoutMs);

  // Receiving side (read thread): a new incoming file, and the check after each data package.
  void resetReceive(uint32_t endPackageId) { m_tracker.reset(endPackageId); }
  int check_RetryId(uint32_t packageId);
  const RetryTracker& tracker() const { return m_tracker; }

  size_t chunkSize() const { return m_chunkSize; }
  // File bytes sent (every package counts a full chunk, resends included) or received.
  uint32_t transferLength() const { return m_transferLength.load(std::memory_order_relaxed); }
  void setTransferLength(uint32_t value) { m_transferLength.store(value, std::memory_order_relaxed); }
  void addTransferLength(uint32_t value) { m_transferLength.fetch_add(value, std::memory_order_relaxed); }
  // What the read thread does with each input report; public so the fuzz
  // target can feed reports without a device.
  void handleReport(const uint8_t* report, size_t length);
  // Reports the read thread took in (for the tests and the benchmark).
  uint64_t reportsRead() const { return m_reportsRead.load(); }

 private:
  void readThreadProc();
  void dispatch(const tether::CPackage& package);
  void joinRequest(const tether::CPackage& package);

  CHid m_hid;
  HidTimings m_timings;
  std::unique_ptr<tether::MessageLink> m_link;
  std::atomic<bool> m_initialised{false};
  size_t m_chunkSize = 0;
  int m_outputLength = 0;
  int m_inputLength = 0;
  std::atomic<uint32_t> m_transferLength{0};
  std::atomic<uint64_t> m_reportsRead{0};

  // Retry ids asked for by the receiver and the completion semaphore of the
  // file data being sent; both under m_idMutex.
  std::mutex m_idMutex;
  std::deque<uint32_t> m_retryIds;
  std::shared_ptr<tether::CXSemaphoreEx> m_completion;

  RetryTracker m_tracker;
  // The request being joined from its packages (read thread only).
  static constexpr size_t kMaxRequestSize = 64 * 1024;
  std::string m_request;
  uint32_t m_requestNextId = 0;
  RequestHandler m_onRequest;
  DataHandler m_onData;
  RawDataHandler m_onRaw;
  std::mutex m_stopMutex;
  std::atomic<bool> m_stop{false};
  std::thread m_readThread;
};

}  // namespace hidcomm
