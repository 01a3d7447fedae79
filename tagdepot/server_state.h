// The library's process-wide state: the tag table and the toolkit service
// under the table mutex, the close handshake between CloseServer and the
// update thread, the class factory's counts under the factory lock, and the
// host's write callback. One instance per loaded library (State()).
//
// Lock order: writeBackMutex before tableMutex; the factory lock is never
// taken while waiting for the table mutex, and the table mutex is never held
// while the host's write callback runs or the service is destroyed.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "platform/lightopc/lightopc.h"
#include "tagdepot/tag_table.h"
#include "tagdepot/tagdepot_api.h"

namespace tagdepot {

struct ServerState {
  // Guarded by tableMutex.
  std::mutex tableMutex;
  TagTable table;
  loService* service = nullptr;
  // From InitServerData's success until loDelete: only then may a
  // configuration change (re)create the service. Outside it (before InitData,
  // after CloseServer) changes reach the table alone.
  bool serving = false;

  // The close handshake: CloseServer sets closeRequested and waits until the
  // update thread answered (closeAnswered) or is not running.
  std::mutex closeLock;
  std::condition_variable closeChanged;
  bool closeAnswered = false;  // guarded by closeLock
  std::atomic<int32_t> closeRequested{0};

  // The update thread. threadRunning is true from StartServer until the
  // thread's last step; stopThread ends it whatever serverRunning says.
  std::thread updateThread;  // touched only by the host's exports and unload
  std::atomic<bool> threadRunning{false};
  std::atomic<bool> stopThread{false};

  std::atomic<TagdepotWriteCallback> writeCallback{nullptr};
  // Held by a client write from its checks until its values are in the
  // tags, the host's callback included; taken before tableMutex.
  std::mutex writeBackMutex;

  // Class factory state, guarded by factoryLock (serverRunning is also read
  // without it by the update thread).
  std::mutex factoryLock;
  int32_t outOfProc = 0;
  std::atomic<int32_t> serverRunning{0};
  int32_t serverCount = 0;
  bool hostReferenceHeld = false;  // InitData's reference, dropped once
  std::atomic<int32_t> clientNumber{0};

  // Class object registration (host's export threads only).
  bool classRegistered = false;
  DWORD classCookie = 0;
};

ServerState& State();

}  // namespace tagdepot
