// libtether's session with a device that speaks the package protocol.
//
// Typical use: construct; optionally setTcpTimeout / setPenetrateMode /
// setSubdomain; initCommDevice(COMM_DEVICE_ETH_NEW, 0, 0, ip, port); then
// executeCmd, getDownloadVer, downloadFile, downloadVerCtrlFile, uploadFile
// (poll getTransferLength / getUploadFileSize from another thread for
// progress); reinitCommDevice after a broken link; closeCommDevice.
//
// Results: 0 success, negative failure (see each method). Errors are logged
// as ERROR records on log4cplus's root logger, which the host configures.
// Methods of one object are meant for one host thread at a time, except the
// progress getters. Texts and paths are UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "tether/export.h"

namespace tcpcomm {
class CTcpCommOpNew;
}
namespace hidcomm {
class CHidCommOpNew;
class HidBackend;
}  // namespace hidcomm

enum COMM_DEVICE {
  COMM_DEVICE_HID_OLD = 1,
  COMM_DEVICE_ETH_OLD = 2,
  COMM_DEVICE_HID_NEW = 3,
  COMM_DEVICE_ETH_NEW = 4,
};

class TETHER_API CDownLoadNew {
 public:
  CDownLoadNew();
  // HID through the given backend instead of the system's HID devices (tests).
  explicit CDownLoadNew(std::shared_ptr<hidcomm::HidBackend> hidBackend);
  // Copies share the transports; the last copy to go closes them.
  CDownLoadNew(const CDownLoadNew& other);
  CDownLoadNew& operator=(const CDownLoadNew& other);
  virtual ~CDownLoadNew();

  // ETH_NEW: connects to serverIp:serverPort (through the relay when relay
  // mode and a subdomain are set). 0; 1 already open; -1 no transport object;
  // -2 connect failed; -3 relay handshake failed. HID_NEW: opens the first
  // device with the ids (both non-zero ids replace the remembered ones; 0
  // matches any): 0; 1 already open; -2 no such device or it could not be
  // opened. Other types: 0, nothing created.
  int initCommDevice(COMM_DEVICE device, uint16_t vendorId, uint16_t productId, const char* serverIp,
                     uint16_t serverPort);
  int reinitCommDevice();
  int closeCommDevice();
  COMM_DEVICE getCommDevice() const { return m_deviceType; }

  // Runs a command up to `attempts` times. On success copies at most
  // outSize - 1 bytes of the result into `out` followed by a zero byte (out
  // may be null). 0, -1 no transport or command, or the transport's code.
  int executeCmd(const char* cmd, char* out, size_t outSize, int timeoutMs, int attempts);
  // The device's protocol version. TCP: the reply, "V2.0" reported as
  // "V2.1". HID: "V1.0" (legacy device) or "V2.0"; -100 after 5 tries. 0 or negative.
  int getDownloadVer(std::string& version);
  // Pushes a local file to `remotePath` on the device, resuming after broken
  // links; md5 (32 hex characters) may be null. 0 or the transport's code.
  int downloadFile(const char* localPath, const char* remotePath, const char* md5);
  // 1 unzipped; -12 unzip failed; -10 / -11 / transfer codes after six
  // cycles; -100 missing argument.
  int downloadVerCtrlFile(const char* localPath, const char* md5);
  // Fetches `remotePath` from the device into `localPath`. 0; -1 no
  // transport; -2 request refused; -3 the file did not arrive whole.
  int uploadFile(const char* remotePath, const char* localPath, int timeoutMs = 180000);

  // Bytes moved so far in the current transfer; (unsigned)-1 without
  // transport, (unsigned)-2 for other device types.
  unsigned int getTransferLength() const;
  unsigned int getUploadFileSize() const;
  std::string getErrorReply() const { return m_errorReply; }
  int stopDownloadThread();

  void setTcpTimeout(bool enabled);
  void setPenetrateMode(bool enabled) { m_penetrateMode = enabled; }
  void setSubdomain(const char* subdomain) { m_subdomain = subdomain != nullptr ? subdomain : ""; }
  bool isPenetrateError() const { return m_penetrateError; }

  // MD5 text of the last file the device pushed to this process.
  static std::string recvFileMd5();

 private:
  std::shared_ptr<hidcomm::HidBackend> m_hidBackend;
  std::shared_ptr<hidcomm::CHidCommOpNew> m_pHidNewOp;
  std::shared_ptr<tcpcomm::CTcpCommOpNew> m_pEthNewOp;
  COMM_DEVICE m_deviceType = static_cast<COMM_DEVICE>(0);
  bool m_tcpTimeout = false;
  bool m_penetrateError = false;
  bool m_penetrateMode = false;
  std::string m_subdomain;
  std::string m_serverIp;
  uint16_t m_serverPort = 0;
  std::string m_errorReply;
  uint16_t m_vendorId = 0;
  uint16_t m_productId = 0;
};
