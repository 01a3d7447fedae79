/*
 * Builds command, file-transfer and upload operations on CHidChannel. Each outgoing request starts
 * with a two-character type prefix and expects a response that starts with the same prefix.
 * Incoming requests arrive on the read thread and go by that prefix to handlers that reply.
 * Received file data is written at packageId times the chunk size into the open file, and the
 * finish request checks completeness with the tracker. Upload threads are kept in a list and
 * joined in shutdown or when a later upload starts; startup must succeed before any operation.
 */
#include "libtether/hidcomm/hid_comm_op_new.h"

#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>

#include "libtether/log.h"

namespace hidcomm {

using namespace tether;

namespace {
constexpr size_t kHidFileInfoSize = 296;  // the 300-byte block without its spare bytes
constexpr size_t kRawReplyMax = 64;
}  // namespace

CHidCommOpNew::CHidCommOpNew(std::shared_ptr<HidBackend> backend, HidCommTimings timings)
    : CHidChannel(std::move(backend), timings.channel), m_timings(timings) {}

CHidCommOpNew::~CHidCommOpNew() {
  shutdown();
}

int CHidCommOpNew::startup(uint16_t vendorId, uint16_t productId, DO_FUNCTIONS_T functions, PathMapper mapPath) {
  if (init(vendorId, productId) != 0) {
    TETHER_LOG_ERROR("initialize fialed.");
    return -1;
  }
  m_functions = std::move(functions);
  m_mapPath = std::move(mapPath);
  // A missing runner is replaced by one that returns 0 and leaves the result alone, so remote
  // commands are answered with STR_OK.
  if (!m_functions.pf_runCommand) {
    m_functions.pf_runCommand = [](const std::string&, std::string&) { return 0; };
  }
  const int started = start([this](const CPackage& p) { onRequest(p); }, [this](const CPackage& p) { onData(p); },
                            [this](const uint8_t* r, size_t n) { onRaw(r, n); });
  if (started != 0) {
    stop();
    TETHER_LOG_ERROR("start error, return value = %d.", started);
    return -2;
  }
  m_initd = true;
  return 0;
}

void CHidCommOpNew::shutdown() {
  close();  // the read thread ends first, so no handler runs past this
  closeIncoming();
  std::vector<UploadThread> threads;
  {
    std::lock_guard<std::mutex> lock(m_threadsMutex);
    threads.swap(m_uploadThreads);
  }
  // The list is swapped out under the lock and joined without holding it.
  for (UploadThread& upload : threads) upload.thread.join();
  m_initd = false;
}

std::string CHidCommOpNew::errorReply() const {
  std::lock_guard<std::mutex> lock(m_errorMutex);
  return m_errorReply;
}

void CHidCommOpNew::setErrorReply(const std::string& text) {
  std::lock_guard<std::mutex> lock(m_errorMutex);
  m_errorReply = text;
}

int CHidCommOpNew::command(const std::string& text, std::string& result, int timeoutMs) {
  result.clear();
  if (!m_initd || text.empty()) {
    TETHER_LOG_ERROR("initialize failed, or cmd size is 0.");
    return -1;
  }
  std::string response;
  const int sent = sendRequest(COMM_TYPE_COMMAND + text, &response, timeoutMs);
  if (sent != 0) {
    TETHER_LOG_ERROR("send request error, return value = %d.", sent);
    return -2;
  }
  // NOREPLY sends have no response to check.
  if (timeoutMs <= 0) return 0;
  // The response must start with the same two-character prefix; the rest is the result text.
  if (response.compare(0, 2, COMM_TYPE_COMMAND) != 0) {
    TETHER_LOG_ERROR("commType is not COMM_TYPE_COMMAND.");
    return -3;
  }
  result = response.substr(2);
  return 0;
}

int CHidCommOpNew::transfer(const std::string& localPath, const std::string& remotePath, const std::string& md5) {
  if (transfer_sendStart(localPath, remotePath, md5) != 0) return -1;
  if (transfer_sendData(localPath) != 0) return -2;
  if (transfer_sendFinish() != 0) return -3;
  return 0;
}

int CHidCommOpNew::transfer_sendStart(const std::string& localPath, const std::string& remotePath,
                                      const std::string& md5) {
  if (!m_initd) {
    TETHER_LOG_ERROR("initialize failed, m_initd is false.");
    return -1;
  }
  // Empty and unreadable files are refused here.
  const int64_t size = Endpoint::getFileSize(localPath);
  if (size <= 0) {
    TETHER_LOG_ERROR("getFileSize error.");
    return -2;
  }
  _FileInfo info;
  info.fileSize = static_cast<uint32_t>(size);
  info.filePath = remotePath;
  info.fileMd5 = md5;
  m_fileSize = info.fileSize;
  // The encoded block is cut to kHidFileInfoSize bytes after the prefix.
  const std::string request = COMM_TYPE_TRANSFER_START + info.encode().substr(0, kHidFileInfoSize);
  std::string response;
  const int sent = sendRequest(request, &response, m_timings.startTimeoutMs);
  if (sent != 0) {
    setErrorReply(response);
    TETHER_LOG_ERROR("send request error, return value = %d.", sent);
    return -3;
  }
  // Success is exactly the prefix followed by STR_OK; any other response is kept as the error
  // reply.
  if (response != std::string(COMM_TYPE_TRANSFER_START) + STR_OK) {
    setErrorReply(response);
    TETHER_LOG_ERROR("typs is no COMM_TYPE_TRANSFER_START or result is no STR_OK.");
    return -4;
  }
  return 0;
}

int CHidCommOpNew::transfer_sendData(const std::string& localPath) {
  std::ifstream in(localPath, std::ios::binary);
  if (!in) {
    TETHER_LOG_ERROR("m_fp is empty pointer.");
    return -2;
  }
  // The whole file is read into memory, and a size different from the announced one stops the
  // transfer before sending.
  const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (data.size() != fileSize()) {
    TETHER_LOG_ERROR("read length is no equal buf length.");
    return -4;
  }
  // The counter restarts so transferLength covers only this file's packages.
  setTransferLength(0);
  const int sent = sendFileData(data);
  if (sent != 0) {
    TETHER_LOG_ERROR("send data error, return value = %d.", sent);
    return -5;
  }
  return 0;
}

int CHidCommOpNew::transfer_sendFinish() {
  std::string response;
  const int sent = sendRequest(COMM_TYPE_TRANSFER_FINISH, &response, m_timings.finishTimeoutMs);
  if (sent != 0 || response != std::string(COMM_TYPE_TRANSFER_FINISH) + STR_OK) {
    setErrorReply(response);
    TETHER_LOG_ERROR("type is not COM_TYPE_TRANSFER_FINISH, or result is no STR_OK");
    return -3;
  }
  return 0;
}

int CHidCommOpNew::uploadRequest(const std::string& sourcePath, const std::string& destinationPath) {
  if (!m_initd) return -1;
  {
    std::lock_guard<std::mutex> lock(m_uploadMutex);
    // Reset before the request so waitUploadComplete waits for this upload's finish, not an
    // earlier result.
    m_uploadResult = 0;
  }
  std::string response;
  const int sent = sendRequest(COMM_TYPE_UPLOAD + EncodeUploadPaths(sourcePath, destinationPath), &response,
                               m_timings.uploadRequestTimeoutMs);
  if (sent != 0) return -2;
  if (response != std::string(COMM_TYPE_UPLOAD) + STR_OK) {
    setErrorReply(response);
    TETHER_LOG_ERROR("type is not COMM_TYPE_UPLOAD, or result is no STR_OK.");
    return -3;
  }
  return 0;
}

int CHidCommOpNew::waitUploadComplete(int timeoutMs) {
  std::unique_lock<std::mutex> lock(m_uploadMutex);
  // transfer_recvFinish sets m_uploadResult to 1 on success or -1 on failure; 0 means still
  // waiting.
  if (!m_uploadDone.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return m_uploadResult != 0; })) {
    TETHER_LOG_ERROR("m_uploadSemaphore wait failed.");
    return -1;
  }
  return m_uploadResult == 1 ? 0 : -1;
}

int CHidCommOpNew::rawVersionQuery(std::string& reply) {
  {
    std::lock_guard<std::mutex> lock(m_rawMutex);
    m_rawReady = false;
    m_rawReply.clear();
  }
  // The query goes as a raw report, and its answer comes back as a report that does not unpack,
  // which onRaw takes.
  const int sent = send_raw("GetDownLoadVer\r", m_timings.channel.reportWriteTimeoutMs);
  if (sent != 0) {
    TETHER_LOG_ERROR("send_raw error, return value = %d.", sent);
    return -2;
  }
  std::unique_lock<std::mutex> lock(m_rawMutex);
  if (!m_rawArrived.wait_for(lock, std::chrono::milliseconds(m_timings.rawReplyWaitMs), [this] { return m_rawReady; }))
    return -3;
  reply = m_rawReply;
  return 0;
}

void CHidCommOpNew::onRaw(const uint8_t* report, size_t length) {
  // Byte 0 is the report id; the text starts at byte 1 and ends at the first NUL or after 64
  // bytes.
  if (length < 2) return;
  const char* text = reinterpret_cast<const char*>(report + 1);
  const size_t n = std::min(length - 1, kRawReplyMax);
  std::lock_guard<std::mutex> lock(m_rawMutex);
  m_rawReply.assign(text, strnlen(text, n));
  m_rawReady = true;
  m_rawArrived.notify_all();
}

void CHidCommOpNew::onRequest(const CPackage& package) {
  const std::string& payload = package.appData;
  // A payload shorter than two characters matches no prefix; unmatched payloads get no reply at
  // all.
  if (payload.compare(0, 2, COMM_TYPE_COMMAND) == 0) {
    recvCommand(package);
  } else if (payload.compare(0, 2, COMM_TYPE_TRANSFER_START) == 0) {
    transfer_recvStart(package);
  } else if (payload.compare(0, 2, COMM_TYPE_TRANSFER_FINISH) == 0) {
    transfer_recvFinish(package);
  } else if (payload.compare(0, 2, COMM_TYPE_UPLOAD) == 0) {
    recvUploadRequest(package);
  }
}

void CHidCommOpNew::recvCommand(const CPackage& package) {
  std::string result = STR_OK;
  if (!m_functions.pf_runCommand) {
    TETHER_LOG_ERROR("m_runCommand is empty function pointer.");
    return;
  }
  // The command text is the payload after its two-byte prefix; a negative runner result replaces
  // the output with STR_ERROR.
  if (m_functions.pf_runCommand(package.appData.substr(2), result) < 0) result = STR_ERROR;
  if (package.packageType == PACKAGE_TYPE_REQUEST_NOREPLY) return;
  const int replied = reply(PACKAGE_TYPE_RESPONSE, package.sessionId, COMM_TYPE_COMMAND + result);
  if (replied != 0) TETHER_LOG_ERROR("reply error, return value = %d.", replied);
}

void CHidCommOpNew::closeIncoming() {
  if (m_incoming.file != nullptr) fclose(m_incoming.file);
  m_incoming.file = nullptr;
}

void CHidCommOpNew::transfer_recvStart(const CPackage& package) {
  std::string result = STR_ERROR;
  closeIncoming();
  // The tracker is cleared first so a refused start leaves no packages expected.
  resetReceive(0);
  _FileInfo info;
  if (info.decode(package.appData, 2) && info.fileSize > 0 && !info.filePath.empty()) {
    m_incoming.info = info;
    m_fileSize = info.fileSize;
    const uint32_t chunk = static_cast<uint32_t>(chunkSize());
    // The package count is the size over the chunk, rounded up: 1000 bytes in 60-byte chunks gives
    // 16 + 1 = 17.
    resetReceive(info.fileSize / chunk + (info.fileSize % chunk != 0 ? 1 : 0));
    std::string local;
    // Without a mapper the remote path is used as given; a mapper that returns false refuses the
    // file.
    if (m_mapPath ? m_mapPath(info.filePath, local) : (local = info.filePath, true)) {
      // wb+ truncates any existing file at that path.
      m_incoming.file = fopen(local.c_str(), "wb+");
      if (m_incoming.file != nullptr) {
        m_incoming.info.filePath = local;
        result = STR_OK;
      } else {
        TETHER_LOG_ERROR("*fp is empty pointer.");
      }
    }
  }
  if (m_incoming.file == nullptr) resetReceive(0);  // no data is taken for a refused file
  setTransferLength(0);
  const int replied = reply(PACKAGE_TYPE_RESPONSE, package.sessionId, COMM_TYPE_TRANSFER_START + result);
  if (replied != 0) TETHER_LOG_ERROR("reply error, return value = %d.", replied);
}

void CHidCommOpNew::onData(const CPackage& package) {
  std::string result = STR_ERROR;
  // A package's offset is its id times the chunk: id 3 with 60-byte chunks starts at byte 180.
  const uint64_t offset = static_cast<uint64_t>(package.packageId) * chunkSize();
  // Packages at or past the tracker's end id, or running beyond the announced size, are not
  // written.
  if (m_incoming.file == nullptr || package.packageId >= tracker().endPackageId() ||
      offset + package.appData.size() > m_incoming.info.fileSize) {
    TETHER_LOG_ERROR("fp or pFileInfo is empty pointer, or package %u lies outside the file.", package.packageId);
  } else if (fseeko(m_incoming.file, static_cast<off_t>(offset), SEEK_SET) == 0 &&
             fwrite(package.appData.data(), 1, package.appData.size(), m_incoming.file) == package.appData.size()) {
    result = STR_OK;
    addTransferLength(static_cast<uint32_t>(package.appData.size()));
  } else {
    TETHER_LOG_ERROR("write length is no equal appData size.");
  }
  // DATA_NOACK gets no answer; the sender relies on RETRY and the all-received notice instead.
  if (package.packageType == PACKAGE_TYPE_DATA) reply(PACKAGE_TYP_ACK, package.sessionId, result);
}

void CHidCommOpNew::transfer_recvFinish(const CPackage& package) {
  std::string result = STR_ERROR;
  // Read before the tracker is reset below.
  const bool complete = tracker().allReceived();
  const _FileInfo info = m_incoming.info;
  const bool hadFile = m_incoming.file != nullptr;
  closeIncoming();
  resetReceive(0);
  if (!hadFile) {
    TETHER_LOG_ERROR("fp, or *fp, or pFileInfo is empty pointer.");
  } else if (!complete || Endpoint::getFileSize(info.filePath) != static_cast<int64_t>(info.fileSize)) {
    // A missing package leaves a hole of the right size: only the tracker knows.
    TETHER_LOG_ERROR("getFileSize error.");
  } else {
    result = STR_OK;
  }
  const int replied = reply(PACKAGE_TYPE_RESPONSE, package.sessionId, COMM_TYPE_TRANSFER_FINISH + result);
  if (replied != 0) TETHER_LOG_ERROR("reply error, return value = %d.", replied);
  // The callback runs only on success, after the answer has been sent.
  if (result == STR_OK && m_functions.pf_fileReceived) m_functions.pf_fileReceived(info.filePath, info.fileMd5, 0);
  std::lock_guard<std::mutex> lock(m_uploadMutex);
  // Wakes waitUploadComplete; every finish request sets the result, whether or not an upload asked
  // for it.
  m_uploadResult = result == STR_OK ? 1 : -1;
  m_uploadDone.notify_all();
}

void CHidCommOpNew::recvUploadRequest(const CPackage& package) {
  std::string source;
  std::string destination;
  const bool decoded = DecodeUploadPaths(package.appData, source, destination);
  std::string local = source;
  // A failed decode or mapping is answered with STR_ERROR and starts no thread.
  const bool mapped = decoded && (!m_mapPath || m_mapPath(source, local));
  const bool ok = mapped && Endpoint::getFileSize(local) > 0;
  const std::string answer = std::string(COMM_TYPE_UPLOAD) + (ok ? STR_OK : STR_ERROR);
  const int replied = reply(PACKAGE_TYPE_RESPONSE, package.sessionId, answer);
  if (replied != 0) {
    TETHER_LOG_ERROR("reply error, return value = %d.", replied);
    return;
  }
  if (!ok) return;
  std::lock_guard<std::mutex> lock(m_threadsMutex);
  // Finished upload threads are joined and removed before a new one is added, so the list does not
  // grow with done threads.
  for (auto it = m_uploadThreads.begin(); it != m_uploadThreads.end();) {
    if (!it->done->load()) {
      ++it;
      continue;
    }
    it->thread.join();
    it = m_uploadThreads.erase(it);
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  // The thread sends the file back with transfer, from its own thread and with an empty md5.
  std::thread thread([this, local, destination, done] {
    if (transfer(local, destination, "") != 0) TETHER_LOG_ERROR("hid transfer error.");
    // The flag tells a later recvUploadRequest that this thread can be joined without blocking.
    done->store(true);
  });
  m_uploadThreads.push_back({std::move(thread), done});
}

}  // namespace hidcomm
