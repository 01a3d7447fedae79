// tcpcomm::CTcpCommOpNew: one package-protocol session over TCP, directly or
// through a relay. Owns the connection (reconnecting for requests that find
// it broken), the read thread that dispatches what the device sends, the
// session's temporary folder, and the retrying request operations.
//
// Requests may come from several threads; progress getters from any thread.
// The connection is reached through a Connector, so tests can put a scripted
// transport in the socket's place.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "libtether/endpoint.h"
#include "libtether/message_link.h"
#include "platform/sync/semaphore.h"

namespace tcpcomm {

using tether::DO_FUNCTIONS_T;

// Opens a connection: 0 with `out` set, or negative.
using Connector = std::function<int(const std::string& ip, uint16_t port, int timeoutMs,
                                    std::shared_ptr<tether::ByteTransport>& out)>;
// Connects real TCP sockets (CTcpConnectEx).
Connector TcpConnector();

struct TcpTimings {
  tether::EndpointTimings endpoint;
  int connectTimeoutMs = 6000;
  int connectAttempts = 3;
  int reconnectPauseMs = 500;
  int relayAnswerTimeoutMs = 3000;
  int stopWaitMs = 4000;
  int idlePauseMs = 100;
  // Outer push attempts that move no further before giving up.
  int unproductiveTransferLimit = 3;
};

class CTcpCommOpNew {
 public:
  explicit CTcpCommOpNew(Connector connector = TcpConnector(), TcpTimings timings = {},
                         tether::LinkOptions linkOptions = {});
  ~CTcpCommOpNew();
  CTcpCommOpNew(const CTcpCommOpNew&) = delete;
  CTcpCommOpNew& operator=(const CTcpCommOpNew&) = delete;

  // Relay mode for the connections made from now on (empty subdomain: direct).
  void setRelay(bool relayed, const std::string& subdomain);

  // Connects (with the relay handshake when set, before anything reads the
  // connection) and starts the read thread. 0; -1 empty IP or port < 1024;
  // -2 no connection; -3 thread; -4 relay handshake refused.
  int startupClient(const std::string& serverIp, uint16_t port, DO_FUNCTIONS_T functions);
  // Up to `connectAttempts` connections with a pause between; on success the
  // new connection replaces the old one. 0; -1 connect failed; -4 relay
  // handshake failed.
  int connectToServer();
  // Reconnects through the relay: 0, or -1.
  int penetrationReconnect();
  // Ends the read thread (the connection stays open) and clears m_initd.
  void stop();

  // Runs a command: up to 3 attempts, reconnecting a broken link. 0 with
  // `result`; -1 not initialised or empty; -2 request failed; -3 reply not
  // "60"; -100 reconnect failed. timeoutMs <= 0 returns once sent.
  int command(const std::string& text, std::string& result, int timeoutMs);
  // Pushes a file, resuming where the device stands after each failure.
  // 0; -1 file size; -2 start failed 3 times; -3 data; -4 finish;
  // -100 reconnect failed; -200 relay handshake failed.
  int transfer(const std::string& localPath, const std::string& remotePath, const std::string& md5);
  // Asks the device to push `sourcePath` to `destinationPath` here. 0; -2
  // request failed; -3 reply not "80ok"; -100 reconnect failed.
  int uploadRequest(const std::string& sourcePath, const std::string& destinationPath);
  // Waits for the asked file: 0 when it was stored; -1 on time-out, on a
  // failed receipt, or when the connection drops meanwhile.
  int waitUploadComplete(int timeoutMs);

  bool initd() const { return m_initd.load(); }
  uint32_t fileSize() const { return m_endpoint.fileSize(); }
  uint32_t transferLength() const { return m_endpoint.transferLength(); }
  std::string errorReply() const { return m_endpoint.errorReply(); }
  const std::string& tempDir() const { return m_endpoint.tempDir(); }
  tether::MessageLink& link() { return m_link; }

 private:
  std::shared_ptr<tether::ByteTransport> current() const;
  bool connectionBroken() const;
  int relayHandshake(tether::ByteTransport& transport);
  int reconnectForRequest(int& code);
  void readThreadProc();
  static std::string creatTmpPath();

  Connector m_connector;
  TcpTimings m_timings;
  mutable std::mutex m_transportMutex;
  std::shared_ptr<tether::ByteTransport> m_transport;
  std::mutex m_connectMutex;  // one reconnect at a time
  std::string m_serverIp;
  uint16_t m_serverPort = 0;
  std::mutex m_relayMutex;
  bool m_relayed = false;
  std::string m_subdomain;
  std::atomic<bool> m_initd{false};
  std::atomic<bool> m_stop{false};
  tether::MessageLink m_link;
  tether::Endpoint m_endpoint;
  std::thread m_readThread;
  std::mutex m_readDoneMutex;
  std::condition_variable m_readDone;
  bool m_readRunning = false;
  // The transport the read thread is reading now; a reconnect waits until
  // the read thread has left the old one, so the old link's end never
  // releases senders waiting on the new one.
  const tether::ByteTransport* m_reading = nullptr;
  // Upload completion: released by every "71" received, with its result.
  std::mutex m_uploadMutex;
  std::condition_variable m_uploadChanged;
  int m_uploadState = 0;  // 0 waiting, 1 stored, -1 failed
};

}  // namespace tcpcomm
