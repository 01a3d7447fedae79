#include "tether/down_load_new.h"

#include <cstring>
#include <mutex>
#include <thread>

#include "libtether/hidcomm/hid_comm_op_new.h"
#include "libtether/hidcomm/hidapi_backend.h"
#include "libtether/log.h"
#include "libtether/std_md5.h"
#include "libtether/tcpcomm/tcp_comm_op_new.h"

namespace {

std::mutex g_recvMd5Mutex;
std::string g_recvFileMd5;  // s_szRecvFileMd5: at most 63 bytes kept

tether::DO_FUNCTIONS_T SessionCallbacks() {
  tether::DO_FUNCTIONS_T functions;
  functions.pf_runCommand = [](const std::string&, std::string&) { return 0; };
  functions.pf_fileReceived = [](const std::string&, const std::string& md5, int) {
    std::lock_guard<std::mutex> lock(g_recvMd5Mutex);
    g_recvFileMd5 = md5.substr(0, 63);
    return 0;
  };
  functions.pf_digestFile = [](const std::string& path, std::string& md5) {
    return tether::stdMd5().digestFile(path, md5);
  };
  return functions;
}

const char kVerCtrlRemotePath[] = "/tmp/download/VerCtrl.json";

}  // namespace

CDownLoadNew::CDownLoadNew() = default;
CDownLoadNew::CDownLoadNew(std::shared_ptr<hidcomm::HidBackend> hidBackend) : m_hidBackend(std::move(hidBackend)) {}
CDownLoadNew::CDownLoadNew(const CDownLoadNew& other) = default;
CDownLoadNew& CDownLoadNew::operator=(const CDownLoadNew& other) = default;
CDownLoadNew::~CDownLoadNew() = default;

std::string CDownLoadNew::recvFileMd5() {
  std::lock_guard<std::mutex> lock(g_recvMd5Mutex);
  return g_recvFileMd5;
}

int CDownLoadNew::initCommDevice(COMM_DEVICE device, uint16_t vendorId, uint16_t productId, const char* serverIp,
                                 uint16_t serverPort) {
  try {
    if (device == COMM_DEVICE_HID_NEW) {
      m_deviceType = device;
      if (vendorId != 0 && productId != 0) {
        m_vendorId = vendorId;
        m_productId = productId;
      }
      if (m_pHidNewOp) return 1;
      if (!m_hidBackend) m_hidBackend = hidcomm::MakeHidapiBackend();
      auto transport = std::make_shared<hidcomm::CHidCommOpNew>(m_hidBackend);
      const int started = transport->startup(m_vendorId, m_productId, SessionCallbacks());
      if (started != 0) {
        TETHER_LOG_ERROR("startup error, return value = %d.", started);
        return -2;
      }
      m_pHidNewOp = std::move(transport);
      return 0;
    }
    if (device != COMM_DEVICE_ETH_NEW) return 0;
    m_deviceType = device;
    if (m_pEthNewOp) return 1;
    const std::string ip = serverIp != nullptr ? serverIp : "";
    std::string useIp = ip;
    uint16_t usePort = serverPort;
    if (ip.empty() && m_tcpTimeout) {
      useIp = m_serverIp;
      usePort = m_serverPort;
    } else if (!ip.empty() && serverPort != 0) {
      m_serverIp = ip;
      m_serverPort = serverPort;
    }
    auto transport = std::make_shared<tcpcomm::CTcpCommOpNew>();
    transport->setRelay(m_penetrateMode && !m_subdomain.empty(), m_subdomain);
    const int started = transport->startupClient(useIp, usePort, SessionCallbacks());
    if (started == -4) {
      TETHER_LOG_ERROR("penetrationReconnect error, return value = %d.", -1);
      m_penetrateError = true;
      return -3;
    }
    if (started != 0) {
      TETHER_LOG_ERROR("startupClient error, return value = %d.", started);
      return -2;
    }
    m_pEthNewOp = std::move(transport);
    return 0;
  } catch (const std::exception&) {
    TETHER_LOG_ERROR("m_pEthNewOp is empty pointer.");
    return -1;
  }
}

int CDownLoadNew::reinitCommDevice() {
  closeCommDevice();
  return initCommDevice(m_deviceType, 0, 0, "", 0);
}

int CDownLoadNew::closeCommDevice() {
  m_pHidNewOp.reset();
  m_pEthNewOp.reset();
  return 0;
}

int CDownLoadNew::executeCmd(const char* cmd, char* out, size_t outSize, int timeoutMs, int attempts) {
  const bool hid = m_deviceType == COMM_DEVICE_HID_NEW;
  if ((hid ? !m_pHidNewOp : !m_pEthNewOp) || cmd == nullptr) {
    TETHER_LOG_ERROR(hid ? "m_pHidNewOp or pCmd is empty pointer." : "m_pEthNewOp or pCmd is empty pointer.");
    return -1;
  }
  try {
    int code = -1;
    std::string result;
    for (int attempt = 0; attempt < std::max(attempts, 1); ++attempt) {
      code = hid ? m_pHidNewOp->command(cmd, result, timeoutMs) : m_pEthNewOp->command(cmd, result, timeoutMs);
      if (code == 0) break;
    }
    if (code != 0) return code;
    if (out != nullptr && outSize > 0) {
      const size_t n = std::min(result.size(), outSize - 1);
      memcpy(out, result.data(), n);
      out[n] = '\0';
    }
    m_errorReply = result;
    return 0;
  } catch (const std::exception&) {
    return -1;
  }
}

int CDownLoadNew::getDownloadVer(std::string& version) {
  if (m_deviceType == COMM_DEVICE_HID_NEW) {
    if (!m_pHidNewOp) {
      TETHER_LOG_ERROR("m_pHidNewOp is empty pointer.");
      return -1;
    }
    constexpr int kTries = 5;
    for (int attempt = 0; attempt < kTries; ++attempt) {
      std::string reply;
      const int code = m_pHidNewOp->rawVersionQuery(reply);
      if (code == -2) return -3;
      if (code != 0) continue;
      if (reply == "ERROR\r") {
        version = "V1.0";
        return 0;
      }
      if (reply == "V2.0") {
        version = reply;
        return 0;
      }
    }
    TETHER_LOG_ERROR("getDownLoadVer error, nCount = %d.", kTries);
    return -100;
  }
  char reply[64] = {};
  const int code = executeCmd("GetDownLoadVer\r", reply, sizeof reply, 3000, 3);
  if (code != 0) {
    TETHER_LOG_ERROR("eth getDownloadVer error, return value = %d.", code);
    return code;
  }
  version = strcmp(reply, "V2.0") == 0 ? "V2.1" : reply;
  return 0;
}

int CDownLoadNew::downloadFile(const char* localPath, const char* remotePath, const char* md5) {
  if (m_deviceType == COMM_DEVICE_HID_NEW) {
    if (!m_pHidNewOp) {
      TETHER_LOG_ERROR("m_pHidNewOp is empty pointer.");
      return -1;
    }
    if (localPath == nullptr || remotePath == nullptr) return -1;
    const int code = m_pHidNewOp->transfer(localPath, remotePath, md5 != nullptr ? md5 : "");
    if (code != 0) m_errorReply = m_pHidNewOp->errorReply();
    return code;
  }
  if (!m_pEthNewOp) {
    TETHER_LOG_ERROR("m_pEthNewOp is empty pointer.");
    return -1;
  }
  if (localPath == nullptr || remotePath == nullptr) return -1;
  try {
    const int code = m_pEthNewOp->transfer(localPath, remotePath, md5 != nullptr ? md5 : "");
    if (code != 0) m_errorReply = m_pEthNewOp->errorReply();
    return code;
  } catch (const std::exception&) {
    return -1;
  }
}

int CDownLoadNew::downloadVerCtrlFile(const char* localPath, const char* md5) {
  if (localPath == nullptr || md5 == nullptr) {
    TETHER_LOG_ERROR("pFile or pszMd5 is empty pointer.");
    return -100;
  }
  int code = -1;
  for (int cycle = 0; cycle < 6; ++cycle) {
    code = downloadFile(localPath, kVerCtrlRemotePath, md5);
    if (code != 0) {
      TETHER_LOG_ERROR(m_deviceType == COMM_DEVICE_HID_NEW ? "hid transfer error, return value = %d."
                                                           : "eth transfer error, return value = %d.",
                       code);
      continue;
    }
    char state[128] = {};
    code = executeCmd("GetDownLoadState\r\n", state, sizeof state, 3000, 2);
    if (code != 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      continue;
    }
    if (strcmp(state, "unzip_ok!") == 0) return 1;
    if (strcmp(state, "unzip_err!") == 0) return -12;
    if (strcmp(state, "m5d_check_err!") == 0) code = -10;
    if (strcmp(state, "wait_unzip_err!") == 0) code = -11;
  }
  return code;
}

int CDownLoadNew::uploadFile(const char* remotePath, const char* localPath, int timeoutMs) {
  if (m_deviceType == COMM_DEVICE_HID_NEW) {
    if (!m_pHidNewOp) {
      TETHER_LOG_ERROR("m_pHidNewOp is empty pointer.");
      return -1;
    }
    if (remotePath == nullptr || localPath == nullptr) return -1;
    int code = m_pHidNewOp->uploadRequest(remotePath, localPath);
    if (code != 0) {
      m_errorReply = m_pHidNewOp->errorReply();
      TETHER_LOG_ERROR("hid uploadRequest error, return value = %d.", code);
      return -2;
    }
    code = m_pHidNewOp->waitUploadComplete(timeoutMs);
    if (code != 0) {
      TETHER_LOG_ERROR("hid waitUploadComplete error, return value = %d.", code);
      return -3;
    }
    return 0;
  }
  if (!m_pEthNewOp) {
    TETHER_LOG_ERROR("m_pEthNewOp is empty pointer.");
    return -1;
  }
  if (remotePath == nullptr || localPath == nullptr) return -1;
  try {
    int code = m_pEthNewOp->uploadRequest(remotePath, localPath);
    if (code != 0) {
      m_errorReply = m_pEthNewOp->errorReply();
      TETHER_LOG_ERROR("eth uploadRequest error, return value = %d.", code);
      return -2;
    }
    code = m_pEthNewOp->waitUploadComplete(timeoutMs);
    if (code != 0) {
      TETHER_LOG_ERROR("eth waitUploadComplete error, return value = %d.", code);
      return -3;
    }
    return 0;
  } catch (const std::exception&) {
    return -1;
  }
}

unsigned int CDownLoadNew::getTransferLength() const {
  if (m_deviceType != COMM_DEVICE_ETH_NEW && m_deviceType != COMM_DEVICE_HID_NEW) return static_cast<unsigned>(-2);
  if (m_deviceType == COMM_DEVICE_HID_NEW)
    return m_pHidNewOp ? m_pHidNewOp->transferLength() : static_cast<unsigned>(-1);
  if (!m_pEthNewOp) return static_cast<unsigned>(-1);
  return m_pEthNewOp->transferLength();
}

unsigned int CDownLoadNew::getUploadFileSize() const {
  if (m_deviceType != COMM_DEVICE_ETH_NEW && m_deviceType != COMM_DEVICE_HID_NEW) return static_cast<unsigned>(-2);
  if (m_deviceType == COMM_DEVICE_HID_NEW) return m_pHidNewOp ? m_pHidNewOp->fileSize() : static_cast<unsigned>(-1);
  if (!m_pEthNewOp) return static_cast<unsigned>(-1);
  return m_pEthNewOp->fileSize();
}

int CDownLoadNew::stopDownloadThread() {
  if (m_pEthNewOp) m_pEthNewOp->stop();
  if (m_pHidNewOp) m_pHidNewOp->stop();
  return 0;
}

void CDownLoadNew::setTcpTimeout(bool enabled) {
  if (m_deviceType == COMM_DEVICE_ETH_NEW) m_tcpTimeout = enabled;
}
