/*
 * Sends messages over whatever transport the source returns at each call: it cuts them into
 * packages and matches answers by session id. Before transmitting, a sender reserves a semaphore
 * under the package's session id and then waits on it. The receive loop releases that semaphore
 * through onAck or onResponse; onResponse also stores the text under the response mutex. Frames go
 * out one at a time under the send mutex.
 */
#include "libtether/message_link.h"

#include <chrono>

#include "libtether/log.h"

namespace tether {

MessageLink::MessageLink(TransportSource source, LinkOptions options)
    : m_source(std::move(source)), m_options(std::move(options)), m_pool(m_options.poolCapacity) {}

int MessageLink::make_Package(uint16_t type, const void* data, size_t size, MessagePackages& out, bool markEnd) {
  out.packages.clear();
  out.ids.clear();
  if (data == nullptr) {
    TETHER_LOG_ERROR("data is empty pointer.");
    return -1;
  }
  const bool hid = m_options.frameMode == kFrameModeHid;
  // A HID report must hold the 17-byte header, 2 checksum bytes and at least one data byte; for
  // example, reportLength 64 leaves a chunk of 45.
  if (hid && m_options.reportLength <= static_cast<int>(kHidHeaderSize + 2)) return -1;
  const size_t chunk = hid ? static_cast<size_t>(m_options.reportLength) - kHidHeaderSize - 2 : kTcpChunkSize;
  const auto* bytes = static_cast<const char*>(data);
  const auto add = [&](uint32_t id, size_t offset, size_t piece) {
    // Every package draws its own session id, so the answers to the packages of one message never
    // share a semaphore or a response slot.
    CPackage& package = out.packages[id];
    package.packageType = type;
    package.packageId = id;
    package.sessionId = m_sessionCounter.fetch_add(1, std::memory_order_relaxed);
    package.appData.assign(bytes + offset, piece);
    package.frameMode = m_options.frameMode;
    package.reportLength = m_options.reportLength;
    out.ids.push_back(id);
  };
  size_t offset = 0;
  uint32_t id = 0;
  for (; offset < size; ++id) {
    // For example, 8193 bytes on TCP go as 4096, 4095 and 2 rather than 4096, 4096 and 1.
    size_t piece = std::min(chunk, size - offset);
    // A one-byte TCP package is a 17-byte frame that older receivers drop.
    // HID keeps every piece at full size: receivers place data at
    // packageId x chunk, and a HID frame is never shorter than its report.
    if (!hid && size - offset - piece == 1 && piece > 2) --piece;
    add(id, offset, piece);
    offset += piece;
  }
  // For example, with markEnd, 8192 bytes on TCP give full packages 0 and 1 and an empty package
  // 2, and a size of 0 gives only the empty package 0.
  if (markEnd && size % chunk == 0) add(id, offset, 0);
  return 0;
}

int MessageLink::transmit(const std::vector<uint8_t>& frame) {
  // Holding the mutex through the write keeps frames from concurrent senders from interleaving on
  // the stream.
  std::lock_guard<std::mutex> lock(m_sendMutex);
  std::shared_ptr<ByteTransport> transport = m_source();
  if (!transport || !transport->isOpen()) return -1;
  return transport->write(frame.data(), frame.size(), m_options.writeTimeoutMs) == static_cast<int>(frame.size()) ? 0
                                                                                                                  : -1;
}

int MessageLink::send_Package(const CPackage& package, std::string* response, int timeoutMs) {
  std::vector<uint8_t> frame;
  if (package.pack(frame) < 0) {
    TETHER_LOG_ERROR("pack data failed.");
    return -1;
  }
  // For example, 0x9011 & 0x10 is nonzero, so a NOREPLY request returns right after transmit.
  const bool awaitsAnswer = (package.packageType & kNoAnswerBit) == 0;
  std::shared_ptr<CXSemaphoreEx> semaphore;
  // The session id is registered before the frame leaves, so an answer that comes back quickly
  // already has a waiter to release.
  if (awaitsAnswer && m_pool.apply(package.sessionId, &semaphore) != 0) return -2;
  if (transmit(frame) != 0) {
    if (awaitsAnswer) m_pool.remove(package.sessionId);
    return -3;
  }
  if (!awaitsAnswer) return 0;

  bool answered = semaphore->wait(std::chrono::milliseconds(timeoutMs));
  // A busy peer keeps the request alive with heartbeats: one more wait each.
  while (!answered && m_peerAlive.exchange(0, std::memory_order_relaxed) != 0) {
    answered = semaphore->wait(std::chrono::milliseconds(timeoutMs));
  }
  m_pool.remove(package.sessionId);
  if (!answered) return -4;
  if (response != nullptr) {
    std::lock_guard<std::mutex> lock(m_responseMutex);
    // onResponse holds this mutex from the release until the text is stored, so a sender woken by
    // it finds the text once it gets the lock. A sender woken by an ACK alone finds no text and
    // returns -5.
    auto found = m_responses.find(package.sessionId);
    if (found == m_responses.end()) {
      TETHER_LOG_ERROR("no find session id is %u in mapResponse.", package.sessionId);
      return -5;
    }
    *response = std::move(found->second);
    m_responses.erase(found);
  }
  return 0;
}

int MessageLink::send_data(uint16_t type, const void* data, size_t size, std::string* response, int timeoutMs) {
  std::shared_ptr<ByteTransport> transport = m_source();
  if (!transport || !transport->isOpen() || data == nullptr) return -1;
  MessagePackages message;
  if (make_Package(type, data, size, message) != 0) return -2;
  while (!message.ids.empty()) {
    const uint32_t id = message.ids.front();
    message.ids.pop_front();
    auto found = message.packages.find(id);
    if (found == message.packages.end()) {
      TETHER_LOG_ERROR("no find package id is %u in mapPackage", id);
      return -4;
    }
    const int sent = send_Package(found->second, response, timeoutMs);
    if (sent != 0) {
      TETHER_LOG_ERROR("send_Package error, return value = %d.", sent);
      return sent == -4 ? -4 : -5;
    }
  }
  return 0;
}

int MessageLink::reply(uint16_t type, uint32_t sessionId, const void* data, size_t size) {
  std::shared_ptr<ByteTransport> transport = m_source();
  if (!transport || !transport->isOpen() || data == nullptr) {
    TETHER_LOG_ERROR("m_initd is false or data is empty pointer.");
    return -1;
  }
  if (type != PACKAGE_TYP_ACK && type != PACKAGE_TYPE_RESPONSE) {
    TETHER_LOG_ERROR("replyType is not PACKAGE_TYP_ACK and PACKAGE_TYPE_RESPONSE.");
    return -2;
  }
  CPackage package;
  package.packageType = type;
  package.sessionId = sessionId;
  package.frameMode = m_options.frameMode;
  package.reportLength = m_options.reportLength;
  package.appData.assign(static_cast<const char*>(data), size);
  std::vector<uint8_t> frame;
  if (package.pack(frame) < 0) return -3;
  if (transmit(frame) != 0) {
    TETHER_LOG_ERROR("TcpConnect send failed.");
    return -4;
  }
  return 0;
}

std::string MessageLink::sign(const std::string& payload) const {
  return makeSignature(payload, m_options.signingTime(), m_options.digest);
}

int MessageLink::sendRequest(const std::string& payload, std::string* response, int timeoutMs) {
  const std::string signed_ = sign(payload);
  if (signed_.empty()) return -1;
  // A timeout of zero or less sends NOREPLY and drops `response`, so send_Package returns as soon
  // as the frame is out.
  const uint16_t type = timeoutMs > 0 ? PACKAGE_TYPE_REQUEST : PACKAGE_TYPE_REQUEST_NOREPLY;
  return send_data(type, signed_.data(), signed_.size(), timeoutMs > 0 ? response : nullptr, timeoutMs);
}

void MessageLink::onAck(uint32_t sessionId) {
  m_pool.release(sessionId);
}

void MessageLink::onResponse(uint32_t sessionId, std::string text) {
  std::lock_guard<std::mutex> lock(m_responseMutex);
  // Only keep what a sender still waits for; late answers would pile up.
  if (m_pool.release(sessionId) == -2) return;
  m_responses[sessionId] = std::move(text);
}

}  // namespace tether
