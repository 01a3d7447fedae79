/*
 * Runs the package protocol over CHid. init opens the device, derives the data chunk size from the
 * output report length and builds a MessageLink that writes through HidReportTransport. start
 * launches a read thread that unpacks each input report and dispatches it. Requests are joined
 * from ordered packages, ACK and RESPONSE go to the link, and RETRY packages feed sendFileData,
 * which shares m_retryIds and m_completion with the read thread under m_idMutex. init must succeed
 * before start or any send.
 */
#include "libtether/hidcomm/hid_channel.h"

#include <chrono>
#include <cstring>
#include <set>

#include "libtether/log.h"

namespace hidcomm {

using namespace tether;

namespace {

// The message layer writes whole frames; on HID a frame is one output report.
class HidReportTransport : public ByteTransport {
 public:
  explicit HidReportTransport(CHid& hid) : m_hid(hid) {}
  int write(const uint8_t* data, size_t size, int timeoutMs) override {
    const int written = m_hid.write(data, size, timeoutMs);
    // A successful report write counts as the whole frame written, since CHid sends exactly one
    // output report and may return a different count.
    return written < 0 ? written : static_cast<int>(size);
  }
  int read(uint8_t*, size_t, int) override { return -1; }  // the read thread reads reports itself
  void close() override { m_hid.close(); }
  bool isOpen() const override { return m_hid.isOpen(); }
  int id() const override { return 0; }

 private:
  CHid& m_hid;
};

}  // namespace

CHidChannel::CHidChannel(std::shared_ptr<HidBackend> backend, HidTimings timings)
    : m_hid(std::move(backend)), m_timings(timings) {}

CHidChannel::~CHidChannel() {
  close();
}

int CHidChannel::init(uint16_t vendorId, uint16_t productId) {
  const int opened = m_hid.open(vendorId, productId);
  if (opened != 0) {
    TETHER_LOG_ERROR("failed to open hid, return value = %d.", opened);
    return -1;
  }
  m_outputLength = m_hid.get_output_report_length();
  m_inputLength = m_hid.get_input_report_length();
  // The chunk is the output length minus the header minus 2, so it must come out positive; a
  // 64-byte report carries 64 - kHidHeaderSize - 2 data bytes per package.
  if (m_outputLength <= static_cast<int>(kHidHeaderSize + 2) || m_inputLength <= 0) {
    TETHER_LOG_ERROR("report lengths %d/%d leave no room for data.", m_outputLength, m_inputLength);
    m_hid.close();
    return -1;
  }
  m_chunkSize = static_cast<size_t>(m_outputLength) - kHidHeaderSize - 2;
  LinkOptions options;
  options.frameMode = kFrameModeHid;
  options.reportLength = m_outputLength;
  options.writeTimeoutMs = m_timings.reportWriteTimeoutMs;
  auto transport = std::make_shared<HidReportTransport>(m_hid);
  // The factory always returns the same transport, which refers to m_hid, so the link writes
  // through this channel's device.
  m_link = std::make_unique<MessageLink>([transport] { return transport; }, options);
  m_initialised = true;
  return 0;
}

int CHidChannel::start(RequestHandler onRequest, DataHandler onData, RawDataHandler onRaw) {
  if (!m_initialised) {
    TETHER_LOG_ERROR("initialize failed.");
    return -1;
  }
  // If a thread is already running, the handlers passed here are not stored.
  if (m_readThread.joinable()) return 0;
  m_onRequest = std::move(onRequest);
  m_onData = std::move(onData);
  m_onRaw = std::move(onRaw);
  m_stop = false;
  try {
    m_readThread = std::thread(&CHidChannel::readThreadProc, this);
  } catch (const std::system_error&) {
    TETHER_LOG_ERROR("failed to create read thread.");
    return -2;
  }
  return 0;
}

void CHidChannel::stop() {
  {
    std::lock_guard<std::mutex> lock(m_stopMutex);
    m_stop = true;
  }
  if (m_readThread.joinable()) m_readThread.join();  // a read ends within readTimeoutMs
}

void CHidChannel::close() {
  stop();
  m_hid.close();
  // Runs after stop() has joined the read thread, so no dispatch reaches the link during
  // onLinkLost.
  if (m_link) m_link->onLinkLost();
  m_initialised = false;
}

int CHidChannel::sendRequest(const std::string& payload, std::string* response, int timeoutMs) {
  if (!m_initialised) return -1;
  // A timeoutMs of zero or less selects NOREPLY, and then no response pointer is passed to any
  // package.
  const uint16_t type = timeoutMs > 0 ? PACKAGE_TYPE_REQUEST : PACKAGE_TYPE_REQUEST_NOREPLY;
  // A request longer than one report goes as several packages; the device
  // acknowledges each full one and answers the last, shorter one.
  MessagePackages message;
  if (m_link->make_Package(type, payload.data(), payload.size(), message, true) != 0) return -2;
  for (uint32_t id : message.ids) {
    // Only the package whose id equals the back id collects the response; the earlier, full
    // packages are only acknowledged.
    const bool last = id == message.ids.back();
    const int sent =
        m_link->send_Package(message.packages.at(id), last && timeoutMs > 0 ? response : nullptr, timeoutMs);
    if (sent != 0) {
      TETHER_LOG_ERROR("failed to send package, return value = %d.", sent);
      // The link's -4 passes through; every other failure becomes -5.
      return sent == -4 ? -4 : -5;
    }
  }
  return 0;
}

int CHidChannel::reply(uint16_t type, uint32_t sessionId, const std::string& text) {
  if (!m_initialised) return -1;
  // An answer is one package: a longer text is cut to what one report holds.
  if (text.size() > m_chunkSize) TETHER_LOG_ERROR("reply of %zu bytes cut to %zu.", text.size(), m_chunkSize);
  return m_link->reply(type, sessionId, text.data(), std::min(text.size(), m_chunkSize));
}

int CHidChannel::send_RetryId(uint32_t packageId) {
  if (!m_initialised) return -1;
  uint8_t bytes[4];
  // Least significant byte first, the order dispatch uses to rebuild the id from a RETRY payload.
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(packageId >> (8 * i));
  return m_link->send_data(PACKAGE_TYPE_RETRY_NOACK, bytes, sizeof bytes, nullptr, 0);
}

int CHidChannel::send_raw(const std::string& text, int timeoutMs) {
  if (!m_initialised) return -1;
  std::vector<uint8_t> report(static_cast<size_t>(m_outputLength), 0);
  // Byte 0 stays zero as the report id, and the text fills at most length - 1 bytes; the rest
  // stays zero.
  const size_t n = std::min(text.size(), report.size() - 1);
  std::memcpy(report.data() + 1, text.data(), n);
  const int written = m_hid.write(report.data(), report.size(), timeoutMs);
  return written < 0 ? written : 0;
}

int CHidChannel::check_RetryId(uint32_t packageId) {
  // The tracker calls back for each id it wants resent; a failed send is only logged.
  return m_tracker.check_RetryId(packageId, [this](uint32_t id) {
    if (send_RetryId(id) != 0) TETHER_LOG_ERROR("send_RetryId %u failed.", id);
  });
}

int CHidChannel::sendFileData(const std::string& data) {
  if (!m_initialised) return -1;
  MessagePackages message;
  if (data.empty() || m_link->make_Package(PACKAGE_TYPE_DATA_NOACK, data.data(), data.size(), message) != 0) return -2;
  // Each call gets a fresh semaphore, and dispatch releases whichever one m_completion holds.
  auto completion = std::make_shared<CXSemaphoreEx>();
  {
    std::lock_guard<std::mutex> lock(m_idMutex);
    // Retry ids left over from an earlier transfer are dropped before sending starts.
    m_retryIds.clear();
    m_completion = completion;
  }
  const uint32_t lastId = message.ids.back();
  std::deque<uint32_t> pending = std::move(message.ids);
  // Packages the receiver asked for go before the rest, once each while queued:
  // it asks again every 20 packages, and a late resend would use up its requests.
  std::deque<uint32_t> asked;
  std::set<uint32_t> queued;
  // Moves the ids the read thread collected into the asked queue and skips ids already queued, so
  // each is resent once while queued.
  const auto takeAsked = [&] {
    std::lock_guard<std::mutex> lock(m_idMutex);
    for (uint32_t id : m_retryIds) {
      if (queued.insert(id).second) asked.push_back(id);
    }
    m_retryIds.clear();
  };
  int result = -6;
  // Gives up after completionWaits waits in a row in which the receiver
  // asked for nothing, or after four times as many waits in all.
  int silentWaits = 0;
  int allWaits = 0;
  // With completionWaits 4, four silent waits in a row end the loop, or 16 waits in total however
  // many retries arrive.
  while (silentWaits < m_timings.completionWaits && allWaits < 4 * m_timings.completionWaits) {
    while (!asked.empty() || !pending.empty()) {
      // Asked-for ids are drained first, and takeAsked runs after every package, so resends
      // overtake the first sends still pending.
      std::deque<uint32_t>& from = asked.empty() ? pending : asked;
      const uint32_t id = from.front();
      from.pop_front();
      // Removing the id lets it be queued again if the receiver asks for it later.
      if (&from == &asked) queued.erase(id);
      auto found = message.packages.find(id);
      if (found == message.packages.end()) {
        TETHER_LOG_ERROR("no find the package id is %u in mapRequest", id);
        continue;
      }
      if (m_link->send_Package(found->second, nullptr, 0) != 0) {
        result = -3;
        break;
      }
      // A full chunk is counted even for a shorter last package.
      addTransferLength(static_cast<uint32_t>(m_chunkSize));
      takeAsked();
    }
    if (result == -3) break;
    // Reached only when both queues are empty; the notice may also have come in while sending.
    if (completion->wait(std::chrono::milliseconds(m_timings.completionWaitMs))) {
      result = 0;
      break;
    }
    ++allWaits;
    takeAsked();
    silentWaits = asked.empty() ? silentWaits + 1 : 0;
    // Nothing asked for: the last package (or the notice) may have been
    // lost, and only a package reaching the receiver makes it answer again.
    if (asked.empty()) asked.push_back(lastId);
  }
  // Once m_completion is cleared, dispatch ignores RETRY packages that arrive after this transfer.
  std::lock_guard<std::mutex> lock(m_idMutex);
  m_completion.reset();
  m_retryIds.clear();
  return result;
}

void CHidChannel::readThreadProc() {
  // Sized once to the input report length fixed at init.
  std::vector<uint8_t> report(static_cast<size_t>(m_inputLength));
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(m_stopMutex);
      if (m_stop) return;
    }
    const int got = m_hid.read(report.data(), report.size(), m_timings.readTimeoutMs);
    if (got == -2 || got == -4) {
      // A device that went away fails at once; do not spin on it.
      std::this_thread::sleep_for(std::chrono::milliseconds(m_timings.readTimeoutMs));
      continue;
    }
    // -3 is an idle time-out: loop back and check m_stop again.
    if (got <= 0) continue;
    handleReport(report.data(), static_cast<size_t>(got));
  }
}

void CHidChannel::handleReport(const uint8_t* report, size_t length) {
  m_reportsRead.fetch_add(1);
  CPackage package;
  package.frameMode = kFrameModeHid;
  package.reportLength = static_cast<int32_t>(length);
  // A report that does not unpack goes to the raw handler whole, byte 0 included.
  if (package.unpack(report, length) != 0) {
    if (m_onRaw) m_onRaw(report, length);
    return;
  }
  dispatch(package);
}

void CHidChannel::joinRequest(const CPackage& package) {
  // Packages of one request come in order from id 0; anything else starts over.
  if (package.packageId == 0) {
    m_request.clear();
  } else if (package.packageId != m_requestNextId || m_request.size() + package.appData.size() > kMaxRequestSize) {
    TETHER_LOG_ERROR("request package %u out of order, dropped.", package.packageId);
    m_request.clear();
    m_requestNextId = 0;
    return;
  }
  m_request += package.appData;
  m_requestNextId = package.packageId + 1;
  // A package that fills a whole chunk means more will follow; only REQUEST parts, not NOREPLY
  // ones, are acknowledged.
  if (package.appData.size() == m_chunkSize) {
    if (package.packageType == PACKAGE_TYPE_REQUEST) reply(PACKAGE_TYP_ACK, package.sessionId, STR_OK);
    return;
  }
  // The joined request keeps the type and session id of its last package.
  CPackage whole = package;
  whole.appData = std::move(m_request);
  m_request.clear();
  m_requestNextId = 0;
  if (m_onRequest) m_onRequest(whole);
}

void CHidChannel::dispatch(const CPackage& package) {
  switch (package.packageType) {
    case PACKAGE_TYPE_REQUEST:
    case PACKAGE_TYPE_REQUEST_NOREPLY:
      joinRequest(package);
      break;
    case PACKAGE_TYP_ACK:
      m_link->onAck(package.sessionId);
      break;
    case PACKAGE_TYPE_RESPONSE:
      m_link->onResponse(package.sessionId, package.appData);
      break;
    case PACKAGE_TYPE_DATA:
    case PACKAGE_TYPE_DATA_NOACK:
      if (m_onData) m_onData(package);
      // Every data package, acknowledged or not, goes through the retry tracker after the handler.
      check_RetryId(package.packageId);
      break;
    case PACKAGE_TYPE_RETRY:
    case PACKAGE_TYPE_RETRY_NOACK: {
      // The id is four little-endian bytes, the layout send_RetryId writes.
      if (package.appData.size() < 4) break;
      uint32_t id = 0;
      for (int i = 0; i < 4; ++i) id |= static_cast<uint32_t>(static_cast<uint8_t>(package.appData[i])) << (8 * i);
      std::lock_guard<std::mutex> lock(m_idMutex);
      if (!m_completion) break;  // no file data is being sent
      // kAllReceivedId ends the wait in sendFileData; any other id is queued for resending.
      if (id == kAllReceivedId) {
        m_completion->release();
      } else {
        m_retryIds.push_back(id);
      }
      break;
    }
    default:
      break;
  }
}

}  // namespace hidcomm
