// Endpoint: one side of a package-protocol session on top of a MessageLink.
// It runs the receive loop (answers, heartbeats, and the peer's requests:
// commands, files pushed to us, requests for our files) and offers the
// single-attempt request operations (command, file push, upload request).
// Retrying and reconnecting belong to the owner (tcpcomm::CTcpCommOpNew, or
// the device simulator's session).
//
// Thread-safety: requests from any threads; one receive loop at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "libtether/byte_transport.h"
#include "libtether/file_info.h"
#include "libtether/message_link.h"

namespace tether {

// The owner's callbacks.
struct DO_FUNCTIONS_T {
  // A "60" request: (command, result preset to "ok"); negative answers "error".
  std::function<int(const std::string& command, std::string& result)> pf_runCommand;
  // After a pushed file was stored: (local path, MD5 text, 0).
  std::function<int(const std::string& path, const std::string& md5, int)> pf_fileReceived;
  // MD5 hex text of a local file before it is sent on request; 0 on success.
  std::function<int(const std::string& path, std::string& md5)> pf_digestFile;
};

struct EndpointTimings {
  int startTimeoutMs = 3000;
  int finishTimeoutMs = 12000;
  int relayFinishTimeoutMs = 6000;
  int uploadRequestTimeoutMs = 3000;
  // How often the receive loop looks at its stop flag while the link is idle.
  int readPollMs = 1000;
};

// Maps a path named by the peer to a local path; false refuses it. Without
// one, peer paths are local paths as they stand.
using PathMapper = std::function<bool(const std::string& peerPath, std::string& localPath)>;

class Endpoint {
 public:
  Endpoint(MessageLink& link, DO_FUNCTIONS_T functions, std::string tempDir, EndpointTimings timings = {},
           PathMapper mapPath = nullptr);
  // Waits for the upload threads; close the transport first so they end.
  ~Endpoint();
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  // Reads and dispatches packages from `transport` until `stop` is set
  // (returns 0, the transport stays open) or the link fails (returns -1 after
  // closing the transport and releasing every waiting sender).
  int onTcpRecvive(ByteTransport& transport, const std::atomic<bool>& stop);

  // One "60" request: 0 with `result` set; -2 request failed; -3 reply not
  // "60". With timeoutMs <= 0 the request goes without awaiting an answer.
  int command(const std::string& text, std::string& result, int timeoutMs);
  // One push of `localPath` to `remotePath`: 0; -1 file size; -2 start;
  // -3 data; -4 finish (the peer's text of a failed step is the error reply).
  int transferOnce(const std::string& localPath, const std::string& remotePath, const std::string& md5, bool relayed);
  // One "80" request: 0; -2 request failed; -3 reply not "80ok".
  int uploadRequestOnce(const std::string& sourcePath, const std::string& destinationPath);

  // Set before the receive loop runs.
  void setFunctions(DO_FUNCTIONS_T functions) { m_functions = std::move(functions); }
  // Called with the result of every "71" received (the upload semaphore).
  void setFinishListener(std::function<void(bool ok)> listener) { m_finishListener = std::move(listener); }
  // Progress of the current transfer in either direction (plain counters).
  uint32_t fileSize() const { return m_fileSize.load(std::memory_order_relaxed); }
  uint32_t transferLength() const { return m_transferLength.load(std::memory_order_relaxed); }
  std::string errorReply() const;
  void setErrorReply(const std::string& text);
  const std::string& tempDir() const { return m_tempDir; }

  // Size of a local file: -1 when it cannot be opened (or is 4 GiB or more).
  static int64_t getFileSize(const std::string& path);

 private:
  struct Incoming;
  void dispatch(CPackage& package, Incoming& incoming, int linkId);
  void handleRequest(CPackage& package, Incoming& incoming, int linkId);
  void recvCommand(const CPackage& package);
  void transfer_recvStart(const CPackage& package, Incoming& incoming);
  void transfer_recvData(const CPackage& package, Incoming& incoming);
  void transfer_recvFinish(const CPackage& package, Incoming& incoming);
  void recvUploadRequest(const CPackage& package);
  std::string tempFileName(const _FileInfo& info) const;
  bool mapPath(const std::string& peerPath, std::string& localPath) const;

  int transfer_sendStart(_FileInfo& info);
  int transfer_sendData(const std::string& localPath, _FileInfo& info);
  int transfer_sendFinish(bool relayed);

  MessageLink& m_link;
  DO_FUNCTIONS_T m_functions;
  std::string m_tempDir;
  EndpointTimings m_timings;
  PathMapper m_mapPath;
  std::function<void(bool)> m_finishListener;
  std::atomic<uint32_t> m_fileSize{0};
  std::atomic<uint32_t> m_transferLength{0};
  mutable std::mutex m_errorMutex;
  std::string m_errorReply;
  struct UploadThread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex m_threadsMutex;
  std::vector<UploadThread> m_uploadThreads;  // finished ones are joined at the next request
};

}  // namespace tether
