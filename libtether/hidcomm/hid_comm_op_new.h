// hidcomm::CHidCommOpNew: commands, file pushes in both directions and
// upload requests over one HID device. One attempt each: a HID transfer
// has no resume and restarts from nothing.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "libtether/endpoint.h"
#include "libtether/file_info.h"
#include "libtether/hidcomm/hid_channel.h"

namespace hidcomm {

struct HidCommTimings {
  HidTimings channel;
  int startTimeoutMs = 3000;
  int finishTimeoutMs = 3000;
  int uploadRequestTimeoutMs = 3000;
  int rawReplyWaitMs = 3000;
};

class CHidCommOpNew : public CHidChannel {
 public:
  explicit CHidCommOpNew(std::shared_ptr<HidBackend> backend, HidCommTimings timings = {});
  ~CHidCommOpNew() override;

  // 0; -1 the device could not be opened; -2 the read thread did not start.
  // `mapPath` confines the paths the peer names (none: they are local paths as they stand).
  int startup(uint16_t vendorId, uint16_t productId, tether::DO_FUNCTIONS_T functions = {},
              tether::PathMapper mapPath = nullptr);
  void shutdown();

  // 0 with `result`; -1 not initialised or empty; -2 request failed; -3 reply not "60".
  int command(const std::string& text, std::string& result, int timeoutMs);
  // 0; -1 start; -2 data; -3 finish.
  int transfer(const std::string& localPath, const std::string& remotePath, const std::string& md5);
  // 0; -1 not initialised; -2 request failed; -3 reply not "80ok".
  int uploadRequest(const std::string& sourcePath, const std::string& destinationPath);
  // 0 when the peer's push finished "ok" in time; -1 otherwise.
  int waitUploadComplete(int timeoutMs);
  // Sends "GetDownLoadVer\r" as a raw report and waits for the raw reply:
  // 0 with `reply` (the report from its second byte, at most 64 bytes); -2 not sent; -3 no reply.
  int rawVersionQuery(std::string& reply);

  uint32_t fileSize() const { return m_fileSize.load(std::memory_order_relaxed); }
  std::string errorReply() const;

 private:
  struct Incoming {
    FILE* file = nullptr;
    tether::_FileInfo info;
  };
  void onRequest(const tether::CPackage& package);
  void onData(const tether::CPackage& package);
  void onRaw(const uint8_t* report, size_t length);
  void recvCommand(const tether::CPackage& package);
  void transfer_recvStart(const tether::CPackage& package);
  void transfer_recvFinish(const tether::CPackage& package);
  void recvUploadRequest(const tether::CPackage& package);
  int transfer_sendStart(const std::string& localPath, const std::string& remotePath, const std::string& md5);
  int transfer_sendData(const std::string& localPath);
  int transfer_sendFinish();
  void setErrorReply(const std::string& text);
  void closeIncoming();

  HidCommTimings m_timings;
  tether::DO_FUNCTIONS_T m_functions;
  tether::PathMapper m_mapPath;
  std::atomic<bool> m_initd{false};
  std::atomic<uint32_t> m_fileSize{0};
  Incoming m_incoming;  // read thread only
  mutable std::mutex m_errorMutex;
  std::string m_errorReply;

  std::mutex m_uploadMutex;
  std::condition_variable m_uploadDone;
  int m_uploadResult = 0;  // 0 waiting, 1 ok, -1 failed

  std::mutex m_rawMutex;
  std::condition_variable m_rawArrived;
  std::string m_rawReply;
  bool m_rawReady = false;

  std::mutex m_threadsMutex;
  struct UploadThread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<UploadThread> m_uploadThreads;  // finished ones are joined at the next request
};

}  // namespace hidcomm
