// The device side of the package protocol, for device-sim and the tests: a
// stand-in HMI panel with its own file tree under `root`, answering commands,
// taking pushed files (resumable across connections) and pushing its files
// on request. Faults are injected through DeviceOptions.
//
// DeviceState is shared by every connection of one device and is
// thread-safe; each DeviceSession serves one connection on one thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "libtether/byte_transport.h"

namespace devicesim {

struct DeviceOptions {
  std::string root;                              // the device's file tree
  std::string version = "V2.0";                  // answer to "GetDownLoadVer\r"
  std::vector<std::string> states{"unzip_ok!"};  // answers to "GetDownLoadState\r\n", last repeats
  std::string relaySubdomain;                    // non-empty: act as the relay in front of the device
  int64_t dropAfterBytes = -1;                   // once: drop the connection after this many bytes read
  int64_t stallAfterBytes = -1;                  // once: stop reading, connection left open, after this many
  int heartbeatMs = 500;                         // heartbeat period of "sleep MS"
};

class DeviceState {
 public:
  explicit DeviceState(DeviceOptions options);
  const DeviceOptions& options() const { return m_options; }
  // Maps a device path ("/tmp/x") into the root; false for paths leaving it.
  bool mapPath(const std::string& devicePath, std::string& localPath) const;
  std::string nextState();
  // True once each: the caller drops, or stalls, its connection at the configured byte count.
  bool takeDrop();
  bool takeStall();
  std::string partialDir() const { return m_options.root + "/.partial"; }

 private:
  DeviceOptions m_options;
  std::mutex m_mutex;
  size_t m_stateIndex = 0;
  bool m_dropDone = false;
  bool m_stallDone = false;
};

// Serves one connection until it closes or `stop` is set.
void ServeConnection(std::shared_ptr<tether::ByteTransport> transport, DeviceState& state,
                     const std::atomic<bool>& stop);

}  // namespace devicesim
