#include "platform/com/local_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>

#include "cbl/process_log.h"
#include "platform/com/call_context.h"
#include "platform/com/local_socket.h"
#include "platform/com/message_endpoint.h"
#include "platform/com/message_frame.h"
#include "platform/com/variant.h"

namespace platform::com {
namespace {

// Connections served at once; more are answered with an error and closed.
constexpr size_t kMaxConnections = 256;
// A client that does not take what we send for this long is dropped.
constexpr int kSendTimeoutSeconds = 5;
// How long an event may wait, for a reply being written and for the client
// to take it.
constexpr std::chrono::milliseconds kEventWait{1000};

// Tries to lock until `deadline` (a plain mutex, polled: the timed kind
// trips the thread sanitizer).
bool LockBefore(std::unique_lock<std::mutex>* lock, std::chrono::steady_clock::time_point deadline) {
  while (!lock->try_lock()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Writes all of `bytes`, waiting for room in the socket's buffer until
// `deadline`; false on an error or when the deadline passes first.
bool WriteBefore(int fd, const std::string& bytes, std::chrono::steady_clock::time_point deadline) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    pollfd ready{fd, POLLOUT, 0};
    if (::poll(&ready, 1, static_cast<int>(left)) < 0 && errno != EINTR) return false;
  }
  return true;
}

JsonPtr ErrorMessage(const char* type, HRESULT hr, const std::string& text, const cJSON* id) {
  JsonPtr message(cJSON_CreateObject());
  cJSON_AddStringToObject(message.get(), "type", type);
  if (id != nullptr) cJSON_AddItemToObject(message.get(), "id", cJSON_Duplicate(id, false));
  cJSON_AddNumberToObject(message.get(), "hresult", hr);
  cJSON_AddStringToObject(message.get(), "error", text.c_str());
  return message;
}

class Connection final : public IMessageSink {
 public:
  Connection(int fd, REFCLSID clsid, IClassFactory* factory, std::shared_ptr<std::atomic<bool>> singleUse)
      : m_fd(fd), m_clsid(clsid), m_factory(factory), m_singleUse(std::move(singleUse)) {}
  ~Connection() { ::close(m_fd); }

  void Start() {
    m_thread = std::thread([this] { Serve(); });
  }
  // Ends the connection and waits for its thread.
  void Stop() {
    Close();
    if (m_thread.joinable()) m_thread.join();
  }
  bool finished() const { return m_finished.load(); }

  // Events come from the server's own threads (a subscription's notifier),
  // which must not wait long for a client that stopped reading: an event
  // not taken within kEventWait drops the client instead.
  bool SendEvent(const char* event, cJSON* body) override {
    JsonPtr message(body != nullptr ? body : cJSON_CreateObject());
    cJSON_AddStringToObject(message.get(), "type", "event");
    cJSON_AddStringToObject(message.get(), "event", event);
    std::string frame = EncodeFrame(message.get());
    if (frame.empty()) {
      cbl::WriteLog(1, "client connection: event \"%s\" exceeds the message size limit and is not sent", event);
      return false;
    }
    if (SendFrame(frame, true)) return true;
    cbl::WriteLog(1, "client connection closed: it does not read its events");
    return false;
  }

  void Close() override { ::shutdown(m_fd, SHUT_RDWR); }

 private:
  // Replies wait for the client, up to the send time-out; an event waits at
  // most kEventWait in all, for a reply being written and for the client.
  bool Send(const cJSON* message) { return SendFrame(EncodeFrame(message), false); }
  bool SendFrame(const std::string& frame, bool isEvent) {
    if (frame.empty()) return false;
    std::unique_lock<std::mutex> lock(m_writeMutex, std::defer_lock);
    bool written;
    if (isEvent) {
      const auto deadline = std::chrono::steady_clock::now() + kEventWait;
      written = LockBefore(&lock, deadline) && WriteBefore(m_fd, frame, deadline);
    } else {
      lock.lock();
      written = WriteAll(m_fd, frame);
    }
    // Part of a frame may have gone out: the stream is unusable.
    if (!written) Close();
    return written;
  }

  void Serve();
  void Dispatch(IMessageEndpoint* endpoint, const std::wstring& user, const cJSON* request);

  int m_fd;
  CLSID m_clsid;
  IClassFactory* m_factory;
  std::shared_ptr<std::atomic<bool>> m_singleUse;
  std::mutex m_writeMutex;
  std::thread m_thread;
  std::atomic<bool> m_finished{false};
};

void Connection::Serve() {
  timeval timeout{kSendTimeoutSeconds, 0};
  setsockopt(m_fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  ucred peer{};
  socklen_t peerLength = sizeof peer;
  if (getsockopt(m_fd, SOL_SOCKET, SO_PEERCRED, &peer, &peerLength) != 0 || peer.uid != geteuid()) {
    cbl::WriteLog(1, "activation refused: client uid %u is not this server's user", static_cast<unsigned>(peer.uid));
    Send(ErrorMessage("hello", E_ACCESSDENIED, "access denied: the server belongs to another user", nullptr).get());
    m_finished = true;
    return;
  }
  if (m_singleUse && m_singleUse->exchange(true)) {
    Send(ErrorMessage("hello", REGDB_E_CLASSNOTREG, "the class served its one activation", nullptr).get());
    m_finished = true;
    return;
  }
  const std::wstring user = detail::UserNameOf(peer.uid);
  IMessageEndpoint* endpoint = nullptr;
  HRESULT hr;
  {
    detail::ScopedClientCall call(user);
    hr = m_factory->CreateInstance(nullptr, IID_IMessageEndpoint, reinterpret_cast<void**>(&endpoint));
  }
  if (FAILED(hr) || endpoint == nullptr) {
    if (SUCCEEDED(hr)) hr = E_NOINTERFACE;
    Send(ErrorMessage("hello", hr, "the server refused to create an object", nullptr).get());
    m_finished = true;
    return;
  }
  endpoint->Connect(this);
  JsonPtr hello(cJSON_CreateObject());
  cJSON_AddStringToObject(hello.get(), "type", "hello");
  cJSON_AddNumberToObject(hello.get(), "hresult", S_OK);
  cJSON_AddStringToObject(hello.get(), "clsid", GuidToString(m_clsid).c_str());
  cJSON_AddStringToObject(hello.get(), "user", WideToUtf8(user).c_str());
  cJSON_AddNumberToObject(hello.get(), "pid", getpid());
  Send(hello.get());

  FrameDecoder decoder;
  char buffer[65536];
  bool open = true;
  while (open) {
    ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (decoder.pending() > 0) cbl::WriteLog(1, "client connection closed in the middle of a message");
      break;
    }
    decoder.Feed(buffer, static_cast<size_t>(n));
    for (;;) {
      JsonPtr message;
      std::string error;
      FrameDecoder::Status status = decoder.Next(&message, &error);
      if (status == FrameDecoder::Status::kNeedMore) break;
      if (status == FrameDecoder::Status::kMessage) {
        Dispatch(endpoint, user, message.get());
        continue;
      }
      cbl::WriteLog(1, "client connection: %s", error.c_str());
      Send(ErrorMessage("error", RPC_E_INVALID_DATA, error, nullptr).get());
      if (status == FrameDecoder::Status::kOversized) {
        open = false;
        break;
      }
    }
  }
  endpoint->Disconnect();
  {
    detail::ScopedClientCall call(user);
    endpoint->Release();
  }
  Close();
  m_finished = true;
}

void Connection::Dispatch(IMessageEndpoint* endpoint, const std::wstring& user, const cJSON* message) {
  RequestView request;
  const cJSON* replyId = nullptr;
  std::string problem;
  if (!ParseRequest(message, &request, &replyId, &problem)) {
    Send(ErrorMessage("error", RPC_E_INVALID_DATA, problem, replyId).get());
    return;
  }
  cJSON* result = nullptr;
  std::string error;
  HRESULT hr;
  {
    detail::ScopedClientCall call(user);
    hr = endpoint->Call(request.method, request.params, &result, &error);
  }
  JsonPtr reply(cJSON_CreateObject());
  cJSON_AddStringToObject(reply.get(), "type", "reply");
  cJSON_AddItemToObject(reply.get(), "id", cJSON_Duplicate(replyId, false));
  cJSON_AddNumberToObject(reply.get(), "hresult", hr);
  if (result != nullptr) cJSON_AddItemToObject(reply.get(), "result", result);
  if (FAILED(hr)) {
    if (error.empty() && HResultDescription(hr) != nullptr) error = HResultDescription(hr);
    cJSON_AddStringToObject(reply.get(), "error", error.c_str());
  }
  std::string frame = EncodeFrame(reply.get());
  if (frame.empty()) {
    // The caller still gets an answer to wait for.
    cbl::WriteLog(1, "client connection: reply to \"%s\" exceeds the message size limit", request.method);
    frame = EncodeFrame(
        ErrorMessage("reply", E_OUTOFMEMORY, "the reply exceeds the message size limit: ask for fewer items", replyId)
            .get());
  }
  SendFrame(frame, false);
}

class UnixLocalServer final : public LocalServer {
 public:
  UnixLocalServer(REFCLSID clsid, IClassFactory* factory, std::shared_ptr<std::atomic<bool>> singleUse)
      : m_clsid(clsid), m_factory(factory), m_singleUse(std::move(singleUse)) {}
  ~UnixLocalServer() override;
  HRESULT Open();

 private:
  void AcceptLoop();
  void Reap(bool all);

  CLSID m_clsid;
  IClassFactory* m_factory;
  std::shared_ptr<std::atomic<bool>> m_singleUse;
  std::string m_socketPath;
  int m_listenFd = -1;
  int m_lockFd = -1;
  int m_wake[2] = {-1, -1};
  std::thread m_acceptThread;
  std::list<std::unique_ptr<Connection>> m_connections;
};

HRESULT UnixLocalServer::Open() {
  std::string folder = detail::SocketFolder(true);
  if (folder.empty()) return E_ACCESSDENIED;
  m_socketPath = detail::SocketPath(folder, m_clsid);
  sockaddr_un address;
  if (!detail::MakeAddress(m_socketPath, &address)) return E_INVALIDARG;
  // The lock tells a live server from a stale socket left by a crash: the
  // kernel drops it when its process ends.
  std::string lockPath = folder + "/" + GuidToString(m_clsid) + ".lock";
  m_lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (m_lockFd < 0) return E_ACCESSDENIED;
  if (flock(m_lockFd, LOCK_EX | LOCK_NB) != 0) {
    cbl::WriteLog(2, "class %s is already served by another process", GuidToString(m_clsid).c_str());
    return CO_E_OBJISREG;
  }
  ::unlink(m_socketPath.c_str());
  m_listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (m_listenFd < 0) return E_FAIL;
  if (::bind(m_listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::chmod(m_socketPath.c_str(), 0600) != 0 || ::listen(m_listenFd, 64) != 0) {
    return E_ACCESSDENIED;
  }
  if (::pipe2(m_wake, O_CLOEXEC) != 0) return E_FAIL;
  m_acceptThread = std::thread([this] { AcceptLoop(); });
  return S_OK;
}

UnixLocalServer::~UnixLocalServer() {
  if (m_acceptThread.joinable()) {
    char byte = 0;
    ssize_t ignored = ::write(m_wake[1], &byte, 1);
    (void)ignored;
    m_acceptThread.join();
  }
  Reap(true);
  if (m_listenFd >= 0) {
    ::close(m_listenFd);
    ::unlink(m_socketPath.c_str());
  }
  if (m_lockFd >= 0) ::close(m_lockFd);
  for (int fd : m_wake) {
    if (fd >= 0) ::close(fd);
  }
}

void UnixLocalServer::Reap(bool all) {
  for (auto it = m_connections.begin(); it != m_connections.end();) {
    if (all || (*it)->finished()) {
      (*it)->Stop();
      it = m_connections.erase(it);
    } else {
      ++it;
    }
  }
}

void UnixLocalServer::AcceptLoop() {
  for (;;) {
    pollfd fds[2] = {{m_listenFd, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
    int ready = ::poll(fds, 2, 1000);
    if (ready < 0 && errno != EINTR) break;
    if (fds[1].revents != 0) break;
    Reap(false);
    if (ready <= 0 || (fds[0].revents & POLLIN) == 0) continue;
    int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    if (m_connections.size() >= kMaxConnections) {
      std::string frame = EncodeFrame(ErrorMessage("hello", E_OUTOFMEMORY, "too many connections", nullptr).get());
      WriteAll(fd, frame);
      ::close(fd);
      continue;
    }
    m_connections.push_back(std::make_unique<Connection>(fd, m_clsid, m_factory, m_singleUse));
    m_connections.back()->Start();
  }
}

}  // namespace

HRESULT LocalServer::Start(REFCLSID clsid, IClassFactory* factory, std::shared_ptr<std::atomic<bool>> singleUse,
                           std::unique_ptr<LocalServer>* out) {
  auto server = std::make_unique<UnixLocalServer>(clsid, factory, std::move(singleUse));
  HRESULT hr = server->Open();
  if (FAILED(hr)) return hr;
  *out = std::move(server);
  return S_OK;
}

}  // namespace platform::com
