/*
 * Connects to a class's Unix socket, makes sure the peer runs as this user, and reads the server's
 * hello before any request is sent. A reader thread started at the end of Handshake then decodes
 * frames. It passes "event" messages to the handler and hands each other message to the Call
 * waiting on its id. Call registers a Pending slot in m_pending under m_mutex, writes its frame
 * under m_writeMutex, and waits on m_replied. ReadLoop clears m_connected under the same mutex
 * when the stream ends, which wakes every waiting Call.
 */
#include "platform/com/local_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "platform/com/local_socket.h"

namespace platform::com {
namespace {

// A missing or non-numeric "hresult", or one outside the 32-bit range (3e9, say), gives
// RPC_E_INVALID_DATA, so the cast below always fits.
HRESULT ReplyResult(const cJSON* message) {
  const cJSON* hr = cJSON_GetObjectItemCaseSensitive(message, "hresult");
  if (!cJSON_IsNumber(hr) || hr->valuedouble < -2147483648.0 || hr->valuedouble > 2147483647.0) {
    return RPC_E_INVALID_DATA;
  }
  return static_cast<HRESULT>(hr->valuedouble);
}

// Gives an empty string when the message has no string "error".
std::string ErrorText(const cJSON* message) {
  const cJSON* text = cJSON_GetObjectItemCaseSensitive(message, "error");
  return cJSON_IsString(text) ? text->valuestring : "";
}

class UnixConnection final : public LocalConnection {
 public:
  explicit UnixConnection(int fd) : m_fd(fd) {}
  // Shutting the socket down first makes the reader's blocking recv return, so the join cannot
  // hang; closing only after the join keeps the descriptor from being reused while the reader
  // still reads it.
  ~UnixConnection() override {
    ::shutdown(m_fd, SHUT_RDWR);
    if (m_reader.joinable()) m_reader.join();
    ::close(m_fd);
  }

  HRESULT Handshake(std::chrono::milliseconds timeout, std::string* error);
  void SetEventHandler(EventHandler handler) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_handler = std::move(handler);
  }
  HRESULT Call(const char* method, JsonPtr params, JsonPtr* result, std::string* error,
               std::chrono::milliseconds timeout) override;
  const std::string& serverUser() const override { return m_serverUser; }
  bool connected() const override { return m_connected.load(); }

 private:
  // Lives on Call's stack; m_pending holds its address only while Call runs, and Handle fills it
  // under m_mutex.
  struct Pending {
    bool done = false;
    JsonPtr reply;
  };

  void ReadLoop();
  void Handle(JsonPtr message);

  int m_fd;
  FrameDecoder m_decoder;
  std::string m_serverUser;
  std::atomic<bool> m_connected{true};
  std::thread m_reader;
  std::mutex m_writeMutex;
  std::mutex m_mutex;
  std::condition_variable m_replied;
  std::map<int64_t, Pending*> m_pending;
  // Starts at 1 to match the lower bound Handle accepts for reply ids.
  int64_t m_nextId = 1;
  EventHandler m_handler;
};

// Reads the hello before the reader thread starts, with a time-out.
HRESULT UnixConnection::Handshake(std::chrono::milliseconds timeout, std::string* error) {
  // One deadline for the whole loop, so partial frames cannot stretch the wait: with 2000 ms and
  // 1500 ms spent, the next poll gets 500 ms.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buffer[4096];
  for (;;) {
    JsonPtr message;
    std::string problem;
    FrameDecoder::Status status = m_decoder.Next(&message, &problem);
    if (status == FrameDecoder::Status::kMessage) {
      const cJSON* type = cJSON_GetObjectItemCaseSensitive(message.get(), "type");
      if (!cJSON_IsString(type) || std::strcmp(type->valuestring, "hello") != 0) {
        *error = "the server did not greet";
        return CO_E_SERVER_EXEC_FAILURE;
      }
      HRESULT hr = ReplyResult(message.get());
      if (FAILED(hr)) {
        *error = ErrorText(message.get());
        return hr;
      }
      const cJSON* user = cJSON_GetObjectItemCaseSensitive(message.get(), "user");
      if (cJSON_IsString(user)) m_serverUser = user->valuestring;
      // The reader starts only now, so Handshake and ReadLoop never use m_decoder at once; bytes
      // that followed the hello stay in the decoder for ReadLoop's first Next.
      m_reader = std::thread([this] { ReadLoop(); });
      return S_OK;
    }
    if (status != FrameDecoder::Status::kNeedMore) {
      *error = "the server's greeting is malformed: " + problem;
      return CO_E_SERVER_EXEC_FAILURE;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      *error = "the server did not answer in time";
      return CO_E_SERVER_EXEC_FAILURE;
    }
    pollfd pfd{m_fd, POLLIN, 0};
    int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    // A poll that times out loops back, and the deadline check above then ends the handshake.
    if (ready <= 0) continue;
    ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    // recv returning 0 means the server closed its end.
    if (n <= 0) {
      *error = "the server closed the connection";
      return CO_E_SERVER_EXEC_FAILURE;
    }
    m_decoder.Feed(buffer, static_cast<size_t>(n));
  }
}

void UnixConnection::ReadLoop() {
  char buffer[65536];
  bool open = true;
  while (open) {
    // Drains every whole frame already buffered before blocking in recv again; malformed frames
    // are skipped, but an oversized one ends the connection.
    for (;;) {
      JsonPtr message;
      std::string problem;
      FrameDecoder::Status status = m_decoder.Next(&message, &problem);
      if (status == FrameDecoder::Status::kNeedMore) break;
      if (status == FrameDecoder::Status::kMessage) {
        Handle(std::move(message));
      } else if (status == FrameDecoder::Status::kOversized) {
        open = false;
        break;
      }
    }
    if (!open) break;
    ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    m_decoder.Feed(buffer, static_cast<size_t>(n));
  }
  // Clearing the flag under m_mutex means a Call cannot check its predicate and then miss this
  // notify.
  std::lock_guard<std::mutex> lock(m_mutex);
  m_connected = false;
  m_replied.notify_all();
}

void UnixConnection::Handle(JsonPtr message) {
  const cJSON* type = cJSON_GetObjectItemCaseSensitive(message.get(), "type");
  if (!cJSON_IsString(type)) return;
  if (std::strcmp(type->valuestring, "event") == 0) {
    const cJSON* event = cJSON_GetObjectItemCaseSensitive(message.get(), "event");
    EventHandler handler;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      // The handler is copied under the lock and run outside it, so it may itself call
      // SetEventHandler without deadlock.
      handler = m_handler;
    }
    if (handler && cJSON_IsString(event)) handler(event->valuestring, message.get());
    return;
  }
  // Replies, and errors about a request, go to the caller waiting for the id.
  const cJSON* id = cJSON_GetObjectItemCaseSensitive(message.get(), "id");
  // Our ids count up from 1; anything else (and a number no int64_t holds)
  // answers nothing we asked.
  if (!cJSON_IsNumber(id) || !(id->valuedouble >= 1 && id->valuedouble < 9007199254740992.0)) return;
  std::lock_guard<std::mutex> lock(m_mutex);
  // The id is truncated to an integer, so a reply id of 2.5 matches request 2.
  auto it = m_pending.find(static_cast<int64_t>(id->valuedouble));
  // A late reply whose Call already timed out and removed its entry is dropped here.
  if (it == m_pending.end()) return;
  it->second->reply = std::move(message);
  it->second->done = true;
  m_replied.notify_all();
}

HRESULT UnixConnection::Call(const char* method, JsonPtr params, JsonPtr* result, std::string* error,
                             std::chrono::milliseconds timeout) {
  Pending pending;
  int64_t id;
  {
    // The slot is registered before the request is written, so a reply that comes back at once
    // still finds its waiter.
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_connected) return RPC_E_DISCONNECTED;
    id = m_nextId++;
    m_pending[id] = &pending;
  }
  JsonPtr request(cJSON_CreateObject());
  cJSON_AddStringToObject(request.get(), "type", "request");
  cJSON_AddNumberToObject(request.get(), "id", static_cast<double>(id));
  cJSON_AddStringToObject(request.get(), "method", method);
  if (params) cJSON_AddItemToObject(request.get(), "params", params.release());
  std::string frame = EncodeFrame(request.get());
  bool sent;
  {
    std::lock_guard<std::mutex> lock(m_writeMutex);
    // An empty frame counts as unsent; the write mutex keeps frames from concurrent Calls from
    // interleaving on the socket.
    sent = !frame.empty() && WriteAll(m_fd, frame);
  }
  std::unique_lock<std::mutex> lock(m_mutex);
  if (sent) m_replied.wait_for(lock, timeout, [&] { return pending.done || !m_connected; });
  // Erased before returning so Handle can never write into this stack frame after Call leaves.
  m_pending.erase(id);
  if (!pending.done) {
    // Not sent gives RPC_E_DISCONNECTED; sent with the connection still up gives RPC_E_TIMEOUT;
    // sent but then disconnected gives RPC_E_DISCONNECTED.
    if (error) *error = !sent ? "the request could not be sent" : m_connected ? "no reply in time" : "disconnected";
    return sent && m_connected ? RPC_E_TIMEOUT : RPC_E_DISCONNECTED;
  }
  // A reply that arrived is used even if the connection ended right after it.
  HRESULT hr = ReplyResult(pending.reply.get());
  if (error) *error = ErrorText(pending.reply.get());
  if (result) {
    // Detaching moves ownership of "result" to the caller; a reply without one leaves *result
    // null.
    cJSON* body = cJSON_DetachItemFromObjectCaseSensitive(pending.reply.get(), "result");
    result->reset(body);
  }
  return hr;
}

}  // namespace

HRESULT LocalConnection::Open(REFCLSID clsid, std::chrono::milliseconds timeout, std::unique_ptr<LocalConnection>* out,
                              std::string* error) {
  // Passing false only builds the folder name; it does not create or check the folder.
  std::string folder = detail::SocketFolder(false);
  if (folder.empty()) {
    *error = "no runtime folder holds OPC servers";
    return REGDB_E_CLASSNOTREG;
  }
  std::string path = detail::SocketPath(folder, clsid);
  sockaddr_un address;
  if (!detail::MakeAddress(path, &address)) {
    *error = "socket path too long: " + path;
    return E_INVALIDARG;
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = std::string("socket: ") + std::strerror(errno);
    return E_FAIL;
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    int code = errno;
    ::close(fd);
    *error = path + ": " + std::strerror(code);
    // Permission errors map to E_ACCESSDENIED; any other connect failure, such as no socket file,
    // is treated as no server for the class.
    if (code == EACCES || code == EPERM) return E_ACCESSDENIED;
    return REGDB_E_CLASSNOTREG;
  }
  // Only a server of our own user may answer: another user's process could
  // have bound the name first.
  ucred peer{};
  socklen_t peerLength = sizeof peer;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &peerLength) != 0 || peer.uid != geteuid()) {
    ::close(fd);
    *error = path + ": the server runs as uid " + std::to_string(peer.uid) + ", not as this user";
    return E_ACCESSDENIED;
  }
  auto connection = std::make_unique<UnixConnection>(fd);
  // On failure the connection is destroyed when this function returns, which shuts down and closes
  // the socket; no reader thread exists yet to join.
  HRESULT hr = connection->Handshake(timeout, error);
  if (FAILED(hr)) return hr;
  *out = std::move(connection);
  return S_OK;
}

}  // namespace platform::com
