// MessageLink: the message layer of the package protocol over one byte
// transport. Cuts messages into packages, sends them whole under the send
// mutex, waits for each answer on a semaphore of the pool, collects response
// texts, answers the peer, and signs requests.
//
// Senders may call from any number of threads; the receive loop feeds
// answers in through onAck/onResponse/onHeartbeat/onLinkLost. Every message
// keeps its own package map and id list, so concurrent senders never mix.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "libtether/byte_transport.h"
#include "libtether/package.h"
#include "libtether/semaphore_pool.h"
#include "libtether/signature.h"

namespace tether {

struct LinkOptions {
  size_t poolCapacity = 64;
  // Framing of every package sent: TCP, or HID with one output report per
  // package (appData of reportLength - 19 bytes at most).
  int frameMode = kFrameModeTcp;
  int reportLength = 0;
  // How long a send waits for the link to take more bytes.
  int writeTimeoutMs = 3000;
  BufferDigest digest = DefaultBufferDigest();
  std::function<std::string()> signingTime = &SigningTimeNow;
};

// The packages of one message: packageId -> package, and the ids in sending order.
struct MessagePackages {
  std::map<uint32_t, CPackage> packages;
  std::deque<uint32_t> ids;
};

class MessageLink {
 public:
  // The transport currently carrying the link; may change on reconnect, may be null.
  using TransportSource = std::function<std::shared_ptr<ByteTransport>()>;

  explicit MessageLink(TransportSource source, LinkOptions options = {});
  MessageLink(const MessageLink&) = delete;
  MessageLink& operator=(const MessageLink&) = delete;

  // Cuts `size` bytes into packages of the link's chunk size (4096 on TCP,
  // reportLength - 19 on HID); on TCP a last piece of one byte is avoided by
  // shortening the one before it. 0,
  // or -1 when data is absent or the framing leaves no room for data.
  // With `markEnd`, a message filling its last package exactly gets one
  // more, empty package, so a receiver joining packages sees where it ends.
  int make_Package(uint16_t type, const void* data, size_t size, MessagePackages& out, bool markEnd = false);
  // Sends one package and, unless its type has kNoAnswerBit, waits up to
  // `timeoutMs` for its answer (each heartbeat of the peer grants one more
  // wait). 0; -1 pack failed; -2 no semaphore; -3 transmit failed; -4 no
  // answer in time; -5 no response text for it.
  int send_Package(const CPackage& package, std::string* response, int timeoutMs);
  // make_Package then send_Package for each: 0; -1 no link or data; -2 cut
  // failed; -4/-5 as send_Package (a transmit failure counts as -5 too, with
  // the send_Package code logged).
  int send_data(uint16_t type, const void* data, size_t size, std::string* response, int timeoutMs);
  // Sends one PACKAGE_TYP_ACK or PACKAGE_TYPE_RESPONSE with `sessionId`,
  // without waiting: 0; -1 no link or data; -2 wrong type; -3 pack; -4 transmit.
  int reply(uint16_t type, uint32_t sessionId, const void* data, size_t size);
  // Signs `payload` and sends it as one request (NOREPLY when timeoutMs <= 0).
  int sendRequest(const std::string& payload, std::string* response, int timeoutMs);

  void onAck(uint32_t sessionId);
  void onResponse(uint32_t sessionId, std::string text);
  void onHeartbeat() { m_peerAlive.store(1, std::memory_order_relaxed); }
  // The transport went away: every waiting sender gives up at once.
  void onLinkLost() { m_pool.releaseAll(); }

  std::string sign(const std::string& payload) const;
  int verify(std::string& payload) const { return checkSignature(payload, m_options.digest); }
  CXSemaphorePool& pool() { return m_pool; }
  const LinkOptions& options() const { return m_options; }
  std::shared_ptr<ByteTransport> transport() const { return m_source(); }

 private:
  int transmit(const std::vector<uint8_t>& frame);

  TransportSource m_source;
  LinkOptions m_options;
  std::mutex m_sendMutex;
  std::atomic<uint32_t> m_sessionCounter{0};
  CXSemaphorePool m_pool;
  std::mutex m_responseMutex;
  std::map<uint32_t, std::string> m_responses;
  std::atomic<int32_t> m_peerAlive{0};
};

}  // namespace tether
