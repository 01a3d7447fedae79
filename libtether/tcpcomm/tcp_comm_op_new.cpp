/*
 * Runs one client session. It opens connections through the Connector, performs the relay
 * handshake on each fresh connection when relay mode is set, and hands the connection to a read
 * thread that feeds everything received into the Endpoint. Each request first reconnects if the
 * current transport is broken, then delegates to the Endpoint and retries by its own rules. The
 * transport pointer changes only under m_transportMutex, and a reconnect waits for the read thread
 * to leave the old transport before installing the new one. startupClient must succeed first,
 * because every request checks m_initd.
 */
#include "libtether/tcpcomm/tcp_comm_op_new.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "libtether/log.h"
#include "libtether/tcpcomm/tcp_connect_ex.h"

namespace tcpcomm {

namespace {

void SleepMs(int ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Each session of the process gets its own folder, so two sessions never
// remove each other's partial files.
std::atomic<int> g_sessionCount{0};

}  // namespace

Connector TcpConnector() {
  // Creates a new CTcpConnectEx on each call; out is set only on success, so a failed object is
  // destroyed and its descriptor closed.
  return [](const std::string& ip, uint16_t port, int timeoutMs, std::shared_ptr<tether::ByteTransport>& out) {
    auto connection = std::make_shared<CTcpConnectEx>();
    const int result = connection->tcpConnectInet(ip, port, timeoutMs);
    if (result == 0) out = std::move(connection);
    return result;
  };
}

// Names the folder after the process id and a per-process counter, clears any leftover folder of
// that name, and returns empty when creation fails. The error_code overloads keep filesystem
// errors from throwing.
std::string CTcpCommOpNew::creatTmpPath() {
  std::error_code error;
  const std::filesystem::path base = std::filesystem::temp_directory_path(error);
  const std::filesystem::path path =
      base / ("tcpCommTmp_" + std::to_string(getpid()) + "_" + std::to_string(g_sessionCount.fetch_add(1)));
  std::filesystem::remove_all(path, error);
  if (!std::filesystem::create_directory(path, error)) {
    TETHER_LOG_ERROR("CreateDirectory error, error code = %d.", error.value());
    return {};
  }
  return path.string();
}

CTcpCommOpNew::CTcpCommOpNew(Connector connector, TcpTimings timings, tether::LinkOptions linkOptions)
    : m_connector(std::move(connector)),
      m_timings(timings),
      m_link([this] { return current(); }, std::move(linkOptions)),
      m_endpoint(m_link, {}, creatTmpPath(), timings.endpoint) {
  m_endpoint.setFinishListener([this](bool ok) {
    std::lock_guard<std::mutex> lock(m_uploadMutex);
    m_uploadState = ok ? 1 : -1;
    m_uploadChanged.notify_all();
  });
}

CTcpCommOpNew::~CTcpCommOpNew() {
  // Stops the read thread before the transport is closed and before onLinkLost runs on the link.
  stop();
  std::shared_ptr<tether::ByteTransport> transport = current();
  if (transport) transport->close();  // ends device-initiated uploads at once
  m_link.onLinkLost();
  // m_endpoint joins its upload threads when it goes, before the folder is removed.
  std::error_code ignored;
  if (!tempDir().empty()) std::filesystem::remove_all(tempDir(), ignored);
}

std::shared_ptr<tether::ByteTransport> CTcpCommOpNew::current() const {
  std::lock_guard<std::mutex> lock(m_transportMutex);
  // Returns a copy, so the caller keeps the transport alive even if a reconnect replaces it
  // meanwhile.
  return m_transport;
}

bool CTcpCommOpNew::connectionBroken() const {
  std::shared_ptr<tether::ByteTransport> transport = current();
  return !transport || !transport->isOpen();
}

void CTcpCommOpNew::setRelay(bool relayed, const std::string& subdomain) {
  std::lock_guard<std::mutex> lock(m_relayMutex);
  m_relayed = relayed;
  m_subdomain = subdomain;
}

int CTcpCommOpNew::relayHandshake(tether::ByteTransport& transport) {
  std::string subdomain;
  {
    std::lock_guard<std::mutex> lock(m_relayMutex);
    if (!m_relayed || m_subdomain.empty()) return 0;
    subdomain = m_subdomain;
  }
  if (transport.write(reinterpret_cast<const uint8_t*>(subdomain.data()), subdomain.size(), 3000) !=
      static_cast<int>(subdomain.size())) {
    return -1;
  }
  // After a short pause, reads a single chunk of at most 512 bytes; any occurrence of "200" in it
  // counts as acceptance.
  SleepMs(10);
  uint8_t answer[512];
  const int got = transport.read(answer, sizeof answer, m_timings.relayAnswerTimeoutMs);
  if (got <= 0) return -1;
  return std::string(reinterpret_cast<const char*>(answer), static_cast<size_t>(got)).find("200") != std::string::npos
             ? 0
             : -1;
}

int CTcpCommOpNew::connectToServer() {
  // Reconnects run one at a time. With the defaults, a failing call can take about 3 × (6000 +
  // 500) ms, because the pause also follows the last attempt.
  std::lock_guard<std::mutex> lock(m_connectMutex);
  int result = -1;
  for (int attempt = 0; attempt < m_timings.connectAttempts; ++attempt) {
    std::shared_ptr<tether::ByteTransport> fresh;
    result = m_connector(m_serverIp, m_serverPort, m_timings.connectTimeoutMs, fresh);
    if (result == 0 && fresh) {
      // The handshake runs before the read thread can see the connection.
      if (relayHandshake(*fresh) != 0) {
        fresh->close();
        return -4;
      }
      std::shared_ptr<tether::ByteTransport> old = current();
      if (old) {
        old->close();
        std::unique_lock<std::mutex> readLock(m_readDoneMutex);
        // Closing the old transport makes the read thread return from it; the wait ends once it
        // has, or after stopWaitMs.
        m_readDone.wait_for(readLock, std::chrono::milliseconds(m_timings.stopWaitMs),
                            [&] { return m_reading != old.get(); });
      }
      std::lock_guard<std::mutex> transportLock(m_transportMutex);
      m_transport = std::move(fresh);
      return 0;
    }
    // Any connector code, and a success that delivered no transport, become -1.
    result = -1;
    tether::detail::Diagnostic("CTcpCommOpNew::command:: client connect to server error %d\n", result);
    SleepMs(m_timings.reconnectPauseMs);
  }
  return result;
}

int CTcpCommOpNew::penetrationReconnect() {
  {
    std::lock_guard<std::mutex> lock(m_relayMutex);
    // In direct mode, or with no subdomain, this reports success without connecting.
    if (!m_relayed || m_subdomain.empty()) return 0;
  }
  return connectToServer() == 0 ? 0 : -1;
}

int CTcpCommOpNew::startupClient(const std::string& serverIp, uint16_t port, DO_FUNCTIONS_T functions) {
  if (serverIp.empty() || port < 1024) {
    TETHER_LOG_ERROR("strServerIP is emtpy or nServerPort is less than 1024.");
    return -1;
  }
  // Ends any earlier read thread before the server address and functions change.
  stop();
  m_serverIp = serverIp;
  m_serverPort = port;
  const int connected = connectToServer();
  if (connected == -4) return -4;
  if (connected != 0) {
    TETHER_LOG_ERROR("connectToServer failed.");
    return -2;
  }
  m_endpoint.setFunctions(std::move(functions));
  m_stop.store(false);
  try {
    {
      std::lock_guard<std::mutex> lock(m_readDoneMutex);
      // Set before the thread starts, so a stop() that follows at once still waits for it.
      m_readRunning = true;
    }
    m_readThread = std::thread([this] { readThreadProc(); });
  } catch (const std::system_error&) {
    m_readRunning = false;
    TETHER_LOG_ERROR("CreateThread failed.");
    return -3;
  }
  // Set last, so requests are accepted only once the read thread exists.
  m_initd.store(true);
  return 0;
}

void CTcpCommOpNew::readThreadProc() {
  while (!m_stop.load()) {
    std::shared_ptr<tether::ByteTransport> transport = current();
    if (transport && transport->isOpen()) {
      {
        std::lock_guard<std::mutex> lock(m_readDoneMutex);
        // Published before reading, so connectToServer can tell when the thread has left this
        // transport.
        m_reading = transport.get();
      }
      m_endpoint.onTcpRecvive(*transport, m_stop);
      std::lock_guard<std::mutex> lock(m_readDoneMutex);
      m_reading = nullptr;
      m_readDone.notify_all();
    } else {
      SleepMs(m_timings.idlePauseMs);  // broken: the next request reconnects
    }
  }
  std::lock_guard<std::mutex> lock(m_readDoneMutex);
  m_readRunning = false;
  m_readDone.notify_all();
}

void CTcpCommOpNew::stop() {
  if (m_readThread.joinable()) {
    m_stop.store(true);
    {
      std::unique_lock<std::mutex> lock(m_readDoneMutex);
      // The bounded wait only decides whether to log; the join below still blocks until the thread
      // ends.
      if (!m_readDone.wait_for(lock, std::chrono::milliseconds(m_timings.stopWaitMs),
                               [this] { return !m_readRunning; })) {
        TETHER_LOG_ERROR("read thread did not end within %d ms.", m_timings.stopWaitMs);
      }
    }
    m_readThread.join();
  }
  m_initd.store(false);
}

int CTcpCommOpNew::reconnectForRequest(int& code) {
  if (!connectionBroken()) return 0;
  const int connected = connectToServer();
  if (connected == 0) return 0;
  if (connected == -4) {
    TETHER_LOG_ERROR("penetrationReconnect error.");
    // -200 marks a failed relay handshake (connectToServer's -4); -100 marks any other connect
    // failure.
    code = -200;
  } else {
    TETHER_LOG_ERROR("connectToServer error.");
    code = -100;
  }
  return -1;
}

int CTcpCommOpNew::command(const std::string& text, std::string& result, int timeoutMs) {
  if (!m_initd.load() || text.empty()) {
    TETHER_LOG_ERROR("m_initd is false or cmd size is 0.");
    return -1;
  }
  int code = -2;
  for (int attempt = 0; attempt < 3; ++attempt) {
    int reconnectCode = 0;
    // The -200 of a failed handshake is reported as -100 here, so every reconnect failure of a
    // command reads as -100.
    if (reconnectForRequest(reconnectCode) != 0) return reconnectCode == -200 ? -100 : reconnectCode;
    code = m_endpoint.command(text, result, timeoutMs);
    if (code == 0) return 0;
  }
  return code;
}

int CTcpCommOpNew::transfer(const std::string& localPath, const std::string& remotePath, const std::string& md5) {
  if (!m_initd.load()) {
    TETHER_LOG_ERROR("m_initd is false.");
    return -2;
  }
  bool relayed = false;
  {
    std::lock_guard<std::mutex> lock(m_relayMutex);
    // Read once, so a setRelay during the push does not affect it.
    relayed = m_relayed && !m_subdomain.empty();
  }
  int startFailures = 0;
  int unproductive = 0;
  uint32_t best = 0;
  for (;;) {
    int code = 0;
    // Reconnect failures return -100 or -200 unchanged here.
    if (reconnectForRequest(code) != 0) return code;
    const int result = m_endpoint.transferOnce(localPath, remotePath, md5, relayed);
    if (result == 0 || result == -1) return result;
    if (result == -2) {
      // Start failures are counted over the whole call, not only consecutive ones.
      if (++startFailures >= 3) return -2;
      continue;
    }
    // Data and finish failures resume at the device's offset; give up when
    // attempts stop moving the transfer forward.
    const uint32_t reached = m_endpoint.transferLength();
    // Example with the default limit of 3: an attempt reaching 1000 bytes sets best, then three
    // further attempts that also end at 1000 return the last result.
    if (reached > best) {
      best = reached;
      unproductive = 0;
    } else if (++unproductive >= m_timings.unproductiveTransferLimit) {
      return result;
    }
  }
}

int CTcpCommOpNew::uploadRequest(const std::string& sourcePath, const std::string& destinationPath) {
  if (!m_initd.load()) {
    TETHER_LOG_ERROR("m_initd is false.");
    return -2;
  }
  {
    std::lock_guard<std::mutex> lock(m_uploadMutex);
    // Cleared before asking, so a result recorded before this request does not count.
    m_uploadState = 0;
  }
  int code = -2;
  for (int attempt = 0; attempt < 3; ++attempt) {
    int reconnectCode = 0;
    if (reconnectForRequest(reconnectCode) != 0) return reconnectCode == -200 ? -100 : reconnectCode;
    code = m_endpoint.uploadRequestOnce(sourcePath, destinationPath);
    if (code == 0) return 0;
    if (code == -3) break;  // the device answered and refused
  }
  return code;
}

int CTcpCommOpNew::waitUploadComplete(int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  std::unique_lock<std::mutex> lock(m_uploadMutex);
  // The state is checked before the connection, so a result recorded just before a drop is still
  // returned.
  while (m_uploadState == 0) {
    if (connectionBroken()) break;  // the device's push cannot arrive any more
    if (std::chrono::steady_clock::now() >= deadline) break;
    // Wakes every 100 ms even without a notification, because neither a dropped connection nor the
    // deadline signals the condition variable.
    m_uploadChanged.wait_for(lock, std::chrono::milliseconds(100));
  }
  const int state = m_uploadState;
  // Reset so the next wait starts from "waiting".
  m_uploadState = 0;
  if (state != 1) {
    TETHER_LOG_ERROR("wait semaphore failed.");
    return -1;
  }
  return 0;
}

}  // namespace tcpcomm
