/*
 * Wraps one of two legacy transports, HID or TCP, and sends command, raw-data and file operations
 * through whichever one m_deviceType selects. initCommDevice creates and starts a transport only
 * once. It keeps the last non-zero vendor/product IDs or server address, so reinitCommDevice can
 * close the transport and rebuild it from the stored settings. Every operation finds the live
 * transport through LinkOf, which yields null until the selected type's transport has started, so
 * initCommDevice must succeed first. Failures come back as small negative codes, and exceptions
 * are caught and turned into codes.
 */
#include "tether/down_load_old.h"

#include <cstring>

#include "libtether/hidcomm/hidapi_backend.h"
#include "libtether/legacy/legacy_links.h"
#include "libtether/legacy/legacy_protocol.h"
#include "libtether/log.h"

CDownLoadOld::CDownLoadOld() = default;
// A null backend is replaced by the hidapi backend on the first HID initCommDevice.
CDownLoadOld::CDownLoadOld(std::shared_ptr<hidcomm::HidBackend> hidBackend) : m_hidBackend(std::move(hidBackend)) {}
CDownLoadOld::CDownLoadOld(const CDownLoadOld& other) = default;
CDownLoadOld& CDownLoadOld::operator=(const CDownLoadOld& other) = default;
CDownLoadOld::~CDownLoadOld() = default;

namespace {
// Returns the transport matching `type`, or null when that transport is not held or the type is
// neither legacy kind; the pointer lives only as long as the member shared_ptr holds it.
legacy::LegacyLink* LinkOf(COMM_DEVICE type, const std::shared_ptr<CHidCommOpOld>& hid,
                           const std::shared_ptr<CTcpCommOpOld>& eth) {
  if (type == COMM_DEVICE_HID_OLD) return hid.get();
  if (type == COMM_DEVICE_ETH_OLD) return eth.get();
  return nullptr;
}
}  // namespace

int CDownLoadOld::initCommDevice(COMM_DEVICE device, uint16_t vendorId, uint16_t productId, const char* serverIp,
                                 uint16_t serverPort) {
  try {
    if (device == COMM_DEVICE_HID_OLD) {
      m_deviceType = device;
      // Zero IDs keep the stored ones, which is how reinitCommDevice reuses them.
      if (vendorId != 0 || productId != 0) {
        m_vendorId = vendorId;
        m_productId = productId;
      }
      // A transport that is already running is kept as it is, even if new IDs were given;
      // closeCommDevice must come first for them to take effect.
      if (m_pHidOldOp) return 0;
      if (!m_hidBackend) m_hidBackend = hidcomm::MakeHidapiBackend();
      auto transport = std::make_shared<CHidCommOpOld>(m_hidBackend);
      const int started = transport->startup(m_vendorId, m_productId);
      if (started != 0) {
        TETHER_LOG_ERROR("hid startup error, return value = %d.", started);
        return -2;
      }
      // The transport is stored only after startup succeeds, so a failed start leaves isInit
      // false.
      m_pHidOldOp = std::move(transport);
      return 0;
    }
    // Any other device type returns 0 without changing m_deviceType.
    if (device != COMM_DEVICE_ETH_OLD) return 0;
    m_deviceType = device;
    // Null, empty or zero-port arguments keep the stored address.
    if (serverIp != nullptr && serverIp[0] != '\0' && serverPort != 0) {
      m_serverIp = serverIp;
      m_serverPort = serverPort;
    }
    if (m_pEthOldOp) return 0;
    auto transport = std::make_shared<CTcpCommOpOld>();
    const int started = transport->startClient(m_serverIp, m_serverPort);
    if (started != 0) {
      TETHER_LOG_ERROR("eth start client error, return value = %d.", started);
      return -2;
    }
    m_pEthOldOp = std::move(transport);
    return 0;
  } catch (const std::exception&) {
    return -1;
  }
}

int CDownLoadOld::reinitCommDevice() {
  closeCommDevice();
  // Zeros and null make initCommDevice reuse the stored IDs or address.
  return initCommDevice(m_deviceType, 0, 0, nullptr, 0);
}

// Closes and releases both transports, whichever type is selected.
int CDownLoadOld::closeCommDevice() {
  if (m_pHidOldOp) m_pHidOldOp->close();
  if (m_pEthOldOp) m_pEthOldOp->close();
  m_pHidOldOp.reset();
  m_pEthOldOp.reset();
  return 0;
}

bool CDownLoadOld::isInit() const {
  return LinkOf(m_deviceType, m_pHidOldOp, m_pEthOldOp) != nullptr;
}

int CDownLoadOld::executeCmd(const char* cmd, char* out, size_t outSize, int timeoutMs, int attempts, int replyMode) {
  legacy::LegacyLink* link = LinkOf(m_deviceType, m_pHidOldOp, m_pEthOldOp);
  if (cmd == nullptr || link == nullptr) {
    TETHER_LOG_ERROR("pCmd or pszRet is empty pointer.");
    return -1;
  }
  try {
    // The reply lands in m_reply and stays there until the next command.
    const int code = legacy::SendCommand(*link, cmd, m_reply, timeoutMs, attempts, replyMode);
    if (code != 0) {
      TETHER_LOG_ERROR("sendCmd error, return value = %d.", code);
      return -2;
    }
    if (out != nullptr && outSize > 0) {
      // The reply is cut to fit and always NUL-terminated: with outSize 5 and reply "hello world",
      // "hell" is copied.
      const size_t n = std::min(m_reply.size(), outSize - 1);
      memcpy(out, m_reply.data(), n);
      out[n] = '\0';
    }
    return 0;
  } catch (const std::exception&) {
    return -2;
  }
}

// -1 null data, -2 zero size, -3 no started link; otherwise the link's own result.
int CDownLoadOld::sendData(const uint8_t* data, size_t size, int timeoutMs) {
  if (data == nullptr) return -1;
  if (size == 0) return -2;
  legacy::LegacyLink* link = LinkOf(m_deviceType, m_pHidOldOp, m_pEthOldOp);
  if (link == nullptr) return -3;
  return link->send(data, size, timeoutMs);
}

int CDownLoadOld::recvData(uint8_t* buffer, size_t size, int timeoutMs) {
  if (buffer == nullptr) return -1;
  if (size == 0) return -2;
  legacy::LegacyLink* link = LinkOf(m_deviceType, m_pHidOldOp, m_pEthOldOp);
  if (link == nullptr) return -3;
  return link->receiveSome(buffer, size, timeoutMs);
}

int CDownLoadOld::downloadFile(const char* localPath, const char* remoteName) {
  legacy::LegacyLink* link = LinkOf(m_deviceType, m_pHidOldOp, m_pEthOldOp);
  // Without a link, a selected legacy type gives -1; any other type gives 0 with nothing done.
  if (link == nullptr) return m_deviceType == COMM_DEVICE_HID_OLD || m_deviceType == COMM_DEVICE_ETH_OLD ? -1 : 0;
  if (localPath == nullptr || remoteName == nullptr) return -1;
  try {
    return legacy::SendFile(*link, localPath, remoteName);
  } catch (const std::exception&) {
    return -1;
  }
}

int CDownLoadOld::uploadFile(const char* localPath) {
  legacy::LegacyLink* link = LinkOf(m_deviceType, m_pHidOldOp, m_pEthOldOp);
  if (link == nullptr) return m_deviceType == COMM_DEVICE_HID_OLD || m_deviceType == COMM_DEVICE_ETH_OLD ? -1 : 0;
  if (localPath == nullptr) return -1;
  try {
    return legacy::ReceiveFile(*link, localPath);
  } catch (const std::exception&) {
    // Exceptions map to -4 here but to -1 in downloadFile.
    return -4;
  }
}

// Only the TCP transport is cleared; for HID this always returns 0.
int CDownLoadOld::clearRemainData() {
  if (m_deviceType == COMM_DEVICE_ETH_OLD) {
    if (!m_pEthOldOp) return -1;
    m_pEthOldOp->clearRemain();
  }
  return 0;
}
