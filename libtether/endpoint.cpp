/*
 * Implements one side of a package session: a receive loop that splits bytes into packages and
 * routes them, plus the sending half of command, file push and upload request. Bytes pass from
 * onTcpRecvive through FrameReader to dispatch. Acks and responses go back to the MessageLink, and
 * requests go to handleRequest, which picks a handler by the payload's first two characters. A
 * pushed file arrives as start, data, then finish, sharing one Incoming record per loop run. It is
 * written to a temp file named by size and MD5, so an interrupted push resumes at the held length.
 * A peer's upload request starts a thread that runs transferOnce; m_uploadThreads keeps these
 * threads until they are joined.
 */
#include "libtether/endpoint.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <system_error>

#include "libtether/frame_reader.h"
#include "libtether/log.h"
#include "libtether/std_md5.h"

namespace tether {

// Receiving state of one incoming file; belongs to one run of the receive loop.
struct Endpoint::Incoming {
  // Owned here: closeFile and the destructor release it, so an unfinished transfer's handle is
  // closed when the loop returns.
  FILE* file = nullptr;
  _FileInfo info;

  // Resetting to null makes a second call do nothing.
  void closeFile() {
    if (file != nullptr) fclose(file);
    file = nullptr;
  }
  ~Incoming() { closeFile(); }
};

namespace {

// Compared against the whole payload, before any signature check.
const std::string kHeartbeat = "heartbeat";

// Never throws; a payload shorter than two characters yields itself, which matches no type.
std::string CommType(const std::string& payload) {
  return payload.substr(0, 2);
}

}  // namespace

Endpoint::Endpoint(MessageLink& link, DO_FUNCTIONS_T functions, std::string tempDir, EndpointTimings timings,
                   PathMapper mapPath)
    : m_link(link),
      m_functions(std::move(functions)),
      m_tempDir(std::move(tempDir)),
      m_timings(timings),
      m_mapPath(std::move(mapPath)) {}

// Blocks until every upload thread still held has finished.
Endpoint::~Endpoint() {
  std::lock_guard<std::mutex> lock(m_threadsMutex);
  for (UploadThread& upload : m_uploadThreads) upload.thread.join();
}

int Endpoint::onTcpRecvive(ByteTransport& transport, const std::atomic<bool>& stop) {
  if (!transport.isOpen()) {
    TETHER_LOG_ERROR("tcpConnect get error.");
    return -1;
  }
  FrameReader reader;
  Incoming incoming;
  // FrameReader keeps partial frames across reads, so a frame may span several buffers.
  uint8_t buffer[8192];
  CPackage package;
  bool failed = false;
  while (!failed && !stop.load()) {
    // The read timeout lets the loop recheck `stop` every readPollMs; only a negative result ends
    // it as a failure.
    const int got = transport.read(buffer, sizeof buffer, m_timings.readPollMs);
    if (got < 0) {
      failed = true;
      break;
    }
    reader.feed(buffer, static_cast<size_t>(got));
    // Drains every complete frame before the next read, since one read may hold several.
    for (;;) {
      const FrameReader::Result result = reader.next(package);
      if (result == FrameReader::Result::NeedMore) break;
      if (result == FrameReader::Result::UnknownData) {
        detail::Diagnostic("onTcpRecvive:: UnknownData\n");
        // Skipped without ending the loop.
        continue;
      }
      if (result == FrameReader::Result::Oversized) {
        // The next header cannot be found reliably: drop the connection and
        // let the next request reconnect.
        TETHER_LOG_ERROR("sock[%d] frame length above %zu, connection dropped.", transport.id(), kMaxTcpAppData);
        failed = true;
        break;
      }
      // `package` is reused for every frame, and dispatch may move its payload out.
      dispatch(package, incoming, transport.id());
    }
  }
  // A stop request leaves the transport open; a failure closes it and tells the link it is lost.
  if (!failed) return 0;
  transport.close();
  m_link.onLinkLost();
  return -1;
}

void Endpoint::dispatch(CPackage& package, Incoming& incoming, int linkId) {
  switch (package.packageType) {
    case PACKAGE_TYP_ACK:
      m_link.onAck(package.sessionId);
      break;
    case PACKAGE_TYPE_RESPONSE:
      // The payload is moved; the package is refilled before it is read again.
      m_link.onResponse(package.sessionId, std::move(package.appData));
      break;
    case PACKAGE_TYPE_REQUEST:
    case PACKAGE_TYPE_REQUEST_NOREPLY:
      handleRequest(package, incoming, linkId);
      break;
    case PACKAGE_TYPE_DATA:
    case PACKAGE_TYPE_DATA_NOACK:
      transfer_recvData(package, incoming);
      break;
    case PACKAGE_TYPE_RETRY:
    case PACKAGE_TYPE_RETRY_NOACK:
      // Retry packages are ignored on this path.
      break;  // HID only
    default:
      detail::Diagnostic("sock[%d]onTcpRecvive:: packageType err!\n", linkId);
  }
}

void Endpoint::handleRequest(CPackage& package, Incoming& incoming, int linkId) {
  // Heartbeats bypass the signature check; every other request must verify first.
  if (package.appData == kHeartbeat) {
    m_link.onHeartbeat();
    return;
  }
  if (m_link.verify(package.appData) != 0) {
    detail::Diagnostic("sock[%d]onTcpRecvive:: checkSignature err!\n", linkId);
    return;
  }
  // Unknown types are dropped without any reply.
  const std::string type = CommType(package.appData);
  if (type == COMM_TYPE_COMMAND) {
    recvCommand(package);
  } else if (type == COMM_TYPE_TRANSFER_START) {
    transfer_recvStart(package, incoming);
  } else if (type == COMM_TYPE_TRANSFER_FINISH) {
    transfer_recvFinish(package, incoming);
  } else if (type == COMM_TYPE_UPLOAD) {
    recvUploadRequest(package);
  }
}

void Endpoint::recvCommand(const CPackage& package) {
  std::string result = STR_OK;
  // With no callback, no reply is sent, so the requester only sees its own timeout.
  if (!m_functions.pf_runCommand) {
    TETHER_LOG_ERROR("pf_runCommand function pointer is empty.");
    return;
  }
  // substr(2) strips the comm type; a negative result overrides whatever text the callback set.
  if (m_functions.pf_runCommand(package.appData.substr(2), result) < 0) result = STR_ERROR;
  const std::string answer = COMM_TYPE_COMMAND + result;
  const int replied = m_link.reply(PACKAGE_TYPE_RESPONSE, package.sessionId, answer.data(), answer.size());
  if (replied != 0) TETHER_LOG_ERROR("reply error, return value = %d.", replied);
}

bool Endpoint::mapPath(const std::string& peerPath, std::string& localPath) const {
  if (!m_mapPath) {
    // Without a mapper, every peer path is accepted unchanged.
    localPath = peerPath;
    return true;
  }
  return m_mapPath(peerPath, localPath);
}

std::string Endpoint::tempFileName(const _FileInfo& info) const {
  // For a 1000-byte file this gives "<tempDir>/1000_<md5>.tmp", or "<tempDir>/1000_.tmp" with no
  // MD5, so two files of equal size and no MD5 share one temp file.
  return m_tempDir + "/" + std::to_string(static_cast<int32_t>(info.fileSize)) + "_" + info.fileMd5 + ".tmp";
}

void Endpoint::transfer_recvStart(const CPackage& package, Incoming& incoming) {
  std::string result = STR_OK;
  // A new start abandons any open file; its temp file stays on disk for a later resume.
  incoming.closeFile();
  _FileInfo& info = incoming.info;
  std::string ignored;
  // Only the mapper's acceptance matters here; the destination is resolved again at finish.
  if (!info.decode(package.appData, 2) || info.filePath.empty() || !mapPath(info.filePath, ignored)) {
    // Zeroing makes the reply carry an empty block, and later data packets find no open file.
    info = _FileInfo();
    result = STR_ERROR;
  } else {
    m_fileSize.store(info.fileSize, std::memory_order_relaxed);
    const std::string temp = tempFileName(info);
    // Without an MD5 the partial file may belong to another file of the same
    // size: start afresh instead of resuming.
    incoming.file = fopen(temp.c_str(), info.fileMd5.empty() ? "wb+" : "ab+");
    if (incoming.file == nullptr) {
      TETHER_LOG_ERROR("*fp is empty pointer.");
      result = STR_ERROR;
    } else {
      // The held length is the resume point: a temp holding 4096 of 10000 bytes sets lOffset 4096,
      // and the reply tells the sender to start there.
      fseeko(incoming.file, 0, SEEK_END);
      const off_t held = ftello(incoming.file);
      // A temp longer than the announced size cannot be a prefix of this file, so it is deleted
      // and the transfer restarts at 0.
      if (held < 0 || static_cast<uint64_t>(held) > info.fileSize) {
        incoming.closeFile();
        remove(temp.c_str());
        TETHER_LOG_ERROR("temp file error.");
        incoming.file = fopen(temp.c_str(), "wb+");
        info.lOffset = 0;
        if (incoming.file == nullptr) result = STR_ERROR;
      } else {
        info.lOffset = static_cast<uint32_t>(held);
      }
      m_transferLength.store(info.lOffset, std::memory_order_relaxed);
    }
  }
  // The echoed block carries lOffset back to the sender.
  const std::string answer = COMM_TYPE_TRANSFER_START + info.encode() + result;
  const int replied = m_link.reply(PACKAGE_TYPE_RESPONSE, package.sessionId, answer.data(), answer.size());
  if (replied != 0) TETHER_LOG_ERROR("reply error, return value = %d.", replied);
}

void Endpoint::transfer_recvData(const CPackage& package, Incoming& incoming) {
  std::string result = STR_ERROR;
  _FileInfo& info = incoming.info;
  if (incoming.file == nullptr) {
    TETHER_LOG_ERROR("fp or pFileInfo is empty pointer.");
  } else if (package.appData.size() > info.fileSize - info.lOffset) {
    TETHER_LOG_ERROR("data beyond the announced file size.");
  } else if (fseeko(incoming.file, info.lOffset, SEEK_SET) != 0 ||
             fwrite(package.appData.data(), 1, package.appData.size(), incoming.file) != package.appData.size() ||
             fflush(incoming.file) != 0) {
    // Flushing after each packet keeps the bytes on disk in step with lOffset, which a later
    // resume reads back.
    TETHER_LOG_ERROR("write data len is no equal package appdata size.");
  } else {
    result = STR_OK;
    info.lOffset += static_cast<uint32_t>(package.appData.size());
    m_transferLength.fetch_add(static_cast<uint32_t>(package.appData.size()), std::memory_order_relaxed);
  }
  // Only acked data packets are answered; errors in no-ack packets surface at finish through the
  // size check.
  if (package.packageType == PACKAGE_TYPE_DATA) {
    m_link.reply(PACKAGE_TYP_ACK, package.sessionId, result.data(), result.size());
  }
}

void Endpoint::transfer_recvFinish(const CPackage& package, Incoming& incoming) {
  std::string result = STR_ERROR;
  _FileInfo& info = incoming.info;
  std::string destination;
  if (incoming.file == nullptr) {
    TETHER_LOG_ERROR("fp, or *fp, or pFileInfo is empty pointer.");
  } else {
    // Closed first so the size and digest read the complete file and the rename moves a closed
    // file.
    incoming.closeFile();
    const std::string temp = tempFileName(info);
    std::string md5;
    // A short file is kept, so the next start resumes from it.
    if (getFileSize(temp) != static_cast<int64_t>(info.fileSize)) {
      TETHER_LOG_ERROR("file size error.");
    } else if (!info.fileMd5.empty() &&
               (stdMd5().digestFile(temp, md5) != 0 || strcasecmp(md5.c_str(), info.fileMd5.c_str()) != 0)) {
      // A file that does not match its announced digest is not kept, nor resumed.
      TETHER_LOG_ERROR("md5 of the received file is %s, expected %s.", md5.c_str(), info.fileMd5.c_str());
      remove(temp.c_str());
    } else if (!mapPath(info.filePath, destination) || rename(temp.c_str(), destination.c_str()) != 0) {
      TETHER_LOG_ERROR("rename %s failed.", info.filePath.c_str());
    } else {
      result = STR_OK;
    }
  }
  const std::string answer = COMM_TYPE_TRANSFER_FINISH + result;
  const int replied = m_link.reply(PACKAGE_TYPE_RESPONSE, package.sessionId, answer.data(), answer.size());
  if (replied != 0) TETHER_LOG_ERROR("reply error, return value = %d.", replied);
  const bool ok = result == STR_OK;
  // The callback fires only on success, with the mapped destination; the listener fires on every
  // finish, including when no file was open.
  if (ok && m_functions.pf_fileReceived) m_functions.pf_fileReceived(destination, info.fileMd5, 0);
  if (m_finishListener) m_finishListener(ok);
}

void Endpoint::recvUploadRequest(const CPackage& package) {
  std::string source;
  std::string destination;
  std::string localSource;
  std::string answer = std::string(COMM_TYPE_UPLOAD) + STR_OK;
  // Refuse at once what cannot be sent, so the asking side does not wait for nothing.
  if (!DecodeUploadPaths(package.appData, source, destination) || !mapPath(source, localSource) ||
      getFileSize(localSource) <= 0) {
    answer = std::string(COMM_TYPE_UPLOAD) + STR_ERROR;
  }
  const int replied = m_link.reply(PACKAGE_TYPE_RESPONSE, package.sessionId, answer.data(), answer.size());
  if (replied != 0) {
    TETHER_LOG_ERROR("reply error, return value = %d.", replied);
    return;
  }
  if (answer.substr(2) != STR_OK) return;
  std::lock_guard<std::mutex> lock(m_threadsMutex);
  // Finished threads are joined and removed before a new one is added; running ones stay.
  std::erase_if(m_uploadThreads, [](UploadThread& upload) {
    if (!upload.done->load()) return false;
    upload.thread.join();
    return true;
  });
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread thread;
  try {
    // The paths are copied into the thread; `this` is captured, and the destructor's join keeps it
    // valid.
    thread = std::thread([this, localSource, destination, done] {
      std::string md5;
      // A failed digest clears the MD5, so the file is pushed without one and the receiver starts
      // its temp afresh.
      if (m_functions.pf_digestFile && m_functions.pf_digestFile(localSource, md5) != 0) md5.clear();
      if (transferOnce(localSource, destination, md5, false) != 0) TETHER_LOG_ERROR("pTcpComm transfer error.");
      done->store(true);
    });
  } catch (const std::system_error&) {
    TETHER_LOG_ERROR("CreateThread failed.");
    return;
  }
  // `done` is shared so the thread can set it while the vector still holds it.
  m_uploadThreads.push_back({std::move(thread), std::move(done)});
}

int Endpoint::command(const std::string& text, std::string& result, int timeoutMs) {
  std::string response;
  const int sent = m_link.sendRequest(COMM_TYPE_COMMAND + text, &response, timeoutMs);
  if (sent != 0) return -2;
  // No answer is awaited, so `result` is cleared.
  if (timeoutMs <= 0) {
    result.clear();
    return 0;
  }
  if (CommType(response) != COMM_TYPE_COMMAND) return -3;
  result = response.substr(2);
  return 0;
}

int64_t Endpoint::getFileSize(const std::string& path) {
  struct stat status {};
  // The UINT32_MAX bound keeps every accepted size within the 32-bit fileSize field.
  if (stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_size > UINT32_MAX) {
    return -1;
  }
  return status.st_size;
}

std::string Endpoint::errorReply() const {
  std::lock_guard<std::mutex> lock(m_errorMutex);
  return m_errorReply;
}

void Endpoint::setErrorReply(const std::string& text) {
  std::lock_guard<std::mutex> lock(m_errorMutex);
  m_errorReply = text;
}

int Endpoint::transfer_sendStart(_FileInfo& info) {
  // Recorded before sending so progress shows the size even if the start fails.
  m_fileSize.store(info.fileSize, std::memory_order_relaxed);
  std::string response;
  const int sent = m_link.sendRequest(COMM_TYPE_TRANSFER_START + info.encode(), &response, m_timings.startTimeoutMs);
  if (sent != 0) {
    setErrorReply(response);
    TETHER_LOG_ERROR("send_request error, return value = %d.", sent);
    return -3;
  }
  _FileInfo answered;
  // A good answer is the two-character type, the 300-byte block, then STR_OK, and nothing after
  // it.
  if (CommType(response) != COMM_TYPE_TRANSFER_START || !answered.decode(response, 2) ||
      response.size() < 2 + kFileInfoSize || response.substr(2 + kFileInfoSize) != STR_OK) {
    // Keeps the peer's result text after the block when present, otherwise the whole response.
    setErrorReply(response.size() > 2 + kFileInfoSize ? response.substr(2 + kFileInfoSize) : response);
    TETHER_LOG_ERROR("type is not COMM_TYPE_TRANSFER_START and result is not STR_OK.");
    return -4;
  }
  // The peer's held length becomes the resume point, unless it exceeds the file.
  if (answered.lOffset > info.fileSize) {
    TETHER_LOG_ERROR("lOffset error.");
    return -5;
  }
  info.lOffset = answered.lOffset;
  return 0;
}

int Endpoint::transfer_sendData(const std::string& localPath, _FileInfo& info) {
  // The peer already holds every byte, so only finish remains.
  if (info.lOffset != 0 && info.lOffset == info.fileSize) return 0;
  FILE* file = fopen(localPath.c_str(), "rb");
  if (file == nullptr) {
    TETHER_LOG_ERROR("fp is empty pointer.");
    return -3;
  }
  m_transferLength.store(info.lOffset, std::memory_order_relaxed);
  int result = 0;
  // A failed seek skips the loop and returns -4.
  if (fseeko(file, info.lOffset, SEEK_SET) != 0) result = -4;
  char block[kTcpChunkSize];
  while (result == 0 && info.lOffset < info.fileSize) {
    const uint32_t left = info.fileSize - info.lOffset;
    size_t want = std::min<size_t>(kTcpChunkSize, left);
    // Never leave a last block of one byte: older receivers drop 17-byte frames.
    if (left - want == 1) want -= 1;
    const size_t got = fread(block, 1, want, file);
    if (got != want) {
      result = -4;  // the file shrank or cannot be read
      break;
    }
    // No per-chunk wait; lost data shows up as the receiver's size mismatch at finish.
    const int sent = m_link.send_data(PACKAGE_TYPE_DATA_NOACK, block, got, nullptr, 0);
    if (sent != 0) {
      TETHER_LOG_ERROR("send_data error, return value = %d.", sent);
      result = -5;
      break;
    }
    info.lOffset += static_cast<uint32_t>(got);
    m_transferLength.fetch_add(static_cast<uint32_t>(got), std::memory_order_relaxed);
  }
  fclose(file);
  return result;
}

int Endpoint::transfer_sendFinish(bool relayed) {
  std::string response;
  // Relayed pushes wait relayFinishTimeoutMs instead of finishTimeoutMs.
  const int timeout = relayed ? m_timings.relayFinishTimeoutMs : m_timings.finishTimeoutMs;
  const int sent = m_link.sendRequest(COMM_TYPE_TRANSFER_FINISH, &response, timeout);
  if (sent != 0) {
    setErrorReply(response);
    TETHER_LOG_ERROR("send_request error, return value = %d.", sent);
    return -2;
  }
  // The whole response must be the finish type followed by STR_OK.
  if (response != std::string(COMM_TYPE_TRANSFER_FINISH) + STR_OK) {
    // The min() keeps substr from throwing on responses shorter than two characters.
    setErrorReply(response.substr(std::min<size_t>(2, response.size())));
    TETHER_LOG_ERROR("type is not COMM_TYPE_TRANSFER_FINISH or result is not STR_OK.");
    return -3;
  }
  return 0;
}

int Endpoint::transferOnce(const std::string& localPath, const std::string& remotePath, const std::string& md5,
                           bool relayed) {
  // Runs start, data, then finish; the first failing step ends the push, and its code maps to -2,
  // -3 or -4.
  const int64_t size = getFileSize(localPath);
  if (size <= 0) {
    TETHER_LOG_ERROR("file size error.");
    return -1;
  }
  _FileInfo info;
  // The cast is exact because getFileSize rejects sizes above UINT32_MAX.
  info.fileSize = static_cast<uint32_t>(size);
  info.filePath = remotePath;
  // Anything but 32 hex characters is sent as no MD5.
  if (IsMd5Text(md5)) info.fileMd5 = md5;
  int step = transfer_sendStart(info);
  if (step != 0) {
    TETHER_LOG_ERROR("transfer_sendStart error, return value = %d.", step);
    return -2;
  }
  step = transfer_sendData(localPath, info);
  if (step != 0) {
    TETHER_LOG_ERROR("transfer_sendData error, return value = %d.", step);
    return -3;
  }
  step = transfer_sendFinish(relayed);
  if (step != 0) {
    TETHER_LOG_ERROR("transfer_sendFinish error, return value = %d.", step);
    return -4;
  }
  return 0;
}

int Endpoint::uploadRequestOnce(const std::string& sourcePath, const std::string& destinationPath) {
  std::string response;
  // This only asks; the peer then pushes the file, which arrives through the receive loop's start,
  // data and finish handlers.
  const int sent = m_link.sendRequest(COMM_TYPE_UPLOAD + EncodeUploadPaths(sourcePath, destinationPath), &response,
                                      m_timings.uploadRequestTimeoutMs);
  if (sent != 0) return -2;
  if (response != std::string(COMM_TYPE_UPLOAD) + STR_OK) {
    setErrorReply(response.substr(std::min<size_t>(2, response.size())));
    return -3;
  }
  return 0;
}

}  // namespace tether
