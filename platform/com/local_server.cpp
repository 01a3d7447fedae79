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
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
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

// Connections served at once; past it the oldest connection still waiting
// for its first request makes room, else the newcomer is refused.
constexpr size_t kMaxConnections = 256;
// A frame the client does not take within this long drops the client.
constexpr std::chrono::milliseconds kFrameSendLimit{5000};
// What may wait to be sent to one client; a client that lets more pile up
// is dropped (a single larger reply still goes out when nothing else waits).
constexpr size_t kMaxQueuedBytes = 32u << 20;
// A connection must send its first request within this long.
constexpr std::chrono::milliseconds kDefaultFirstRequestLimit{10000};

// Limits a server reads once, when it starts: OPC_MAX_REQUEST_BYTES
// (4 KiB..16 MiB, default 1 MiB) and OPC_FIRST_REQUEST_MS (100..600000,
// default 10000). Values outside the ranges keep the default.
struct ServerLimits {
  uint32_t maxRequestBytes = kDefaultMaxRequestBytes;
  std::chrono::milliseconds firstRequestLimit = kDefaultFirstRequestLimit;
};

long EnvironmentNumber(const char* name, long low, long high, long fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == 0) return fallback;
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text, &end, 10);
  if (errno != 0 || *end != 0 || value < low || value > high) {
    cbl::WriteLog(1, "%s=%s ignored: outside %ld..%ld", name, text, low, high);
    return fallback;
  }
  return value;
}

ServerLimits LimitsFromEnvironment() {
  ServerLimits limits;
  limits.maxRequestBytes = static_cast<uint32_t>(
      EnvironmentNumber("OPC_MAX_REQUEST_BYTES", 4096, kMaxMessageBytes, kDefaultMaxRequestBytes));
  limits.firstRequestLimit = std::chrono::milliseconds(
      EnvironmentNumber("OPC_FIRST_REQUEST_MS", 100, 600000, kDefaultFirstRequestLimit.count()));
  return limits;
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

// One client connection: a thread reads and answers its requests, another
// writes what is queued for it. Nothing that sends (a reply, a notifier's
// event, a shutdown notice) ever waits for the client: it queues the frame,
// and a client that does not keep up is dropped.
class Connection final : public IMessageSink {
 public:
  Connection(int fd, REFCLSID clsid, IClassFactory* factory, std::shared_ptr<std::atomic<bool>> singleUse,
             const ServerLimits& limits)
      : m_fd(fd), m_clsid(clsid), m_factory(factory), m_singleUse(std::move(singleUse)), m_limits(limits) {}
  ~Connection() { ::close(m_fd); }

  void Start() {
    m_writer = std::thread([this] { WriteLoop(); });
    m_thread = std::thread([this] { Serve(); });
  }
  // Ends the connection at once, dropping what is queued, and waits for its threads.
  void Stop() {
    Abort();
    if (m_thread.joinable()) m_thread.join();
    if (m_writer.joinable()) m_writer.join();
  }
  bool finished() const { return m_finished.load(); }
  // True until the client's first request arrives.
  bool waitingForFirstRequest() const { return !m_greeted.load(); }
  // Ends the connection at once (a connection that must make room).
  void Abort() {
    {
      std::lock_guard<std::mutex> lock(m_queueMutex);
      m_aborted = true;
      m_closing = true;
      m_queue.clear();
      m_queuedBytes = 0;
    }
    m_queueChanged.notify_all();
    ::shutdown(m_fd, SHUT_RDWR);
  }

  bool SendEvent(const char* event, cJSON* body) override {
    JsonPtr message(body != nullptr ? body : cJSON_CreateObject());
    cJSON_AddStringToObject(message.get(), "type", "event");
    cJSON_AddStringToObject(message.get(), "event", event);
    std::string frame = EncodeFrame(message.get());
    if (frame.empty()) {
      cbl::WriteLog(1, "client connection: event \"%s\" exceeds the message size limit and is not sent", event);
      return false;
    }
    return Queue(std::move(frame));
  }

  // No more requests are read; what is queued still goes out (within the
  // per-frame limit), then the connection ends.
  void Close() override {
    {
      std::lock_guard<std::mutex> lock(m_queueMutex);
      m_closing = true;
    }
    m_queueChanged.notify_all();
    ::shutdown(m_fd, SHUT_RD);
  }

 private:
  bool Send(const cJSON* message) { return Queue(EncodeFrame(message)); }
  bool Queue(std::string frame) {
    if (frame.empty()) return false;
    {
      std::lock_guard<std::mutex> lock(m_queueMutex);
      if (m_closing) return false;
      if (!m_queue.empty() && m_queuedBytes + frame.size() > kMaxQueuedBytes) {
        cbl::WriteLog(1, "client connection closed: it does not read what is sent to it");
        m_aborted = true;
        m_closing = true;
        m_queue.clear();
        m_queuedBytes = 0;
      } else {
        m_queuedBytes += frame.size();
        m_queue.push_back(std::move(frame));
        m_queueChanged.notify_all();
        return true;
      }
    }
    m_queueChanged.notify_all();
    ::shutdown(m_fd, SHUT_RDWR);
    return false;
  }

  void WriteLoop();
  void Serve();
  bool Greet(IMessageEndpoint** endpoint, std::wstring* user);
  void Dispatch(IMessageEndpoint* endpoint, const std::wstring& user, const cJSON* request);

  int m_fd;
  CLSID m_clsid;
  IClassFactory* m_factory;
  std::shared_ptr<std::atomic<bool>> m_singleUse;
  ServerLimits m_limits;
  std::thread m_thread;
  std::thread m_writer;
  std::atomic<bool> m_finished{false};
  std::atomic<bool> m_greeted{false};

  std::mutex m_queueMutex;
  std::condition_variable m_queueChanged;
  std::deque<std::string> m_queue;  // guarded by m_queueMutex, as are the three below
  size_t m_queuedBytes = 0;
  bool m_closing = false;  // nothing more is queued; the writer ends once the queue is empty
  bool m_aborted = false;  // the queue was dropped
};

void Connection::WriteLoop() {
  for (;;) {
    std::string frame;
    {
      std::unique_lock<std::mutex> lock(m_queueMutex);
      m_queueChanged.wait(lock, [&] { return !m_queue.empty() || m_closing; });
      if (m_queue.empty()) break;
      frame = std::move(m_queue.front());
      m_queue.pop_front();
      m_queuedBytes -= frame.size();
    }
    if (!WriteBefore(m_fd, frame, std::chrono::steady_clock::now() + kFrameSendLimit)) {
      // Part of a frame may have gone out: the stream is unusable.
      std::lock_guard<std::mutex> lock(m_queueMutex);
      if (!m_aborted) cbl::WriteLog(1, "client connection closed: it does not take what is sent to it");
      m_aborted = true;
      m_closing = true;
      m_queue.clear();
      m_queuedBytes = 0;
      break;
    }
  }
  ::shutdown(m_fd, SHUT_RDWR);
}

void Connection::Serve() {
  IMessageEndpoint* endpoint = nullptr;
  std::wstring user;
  if (Greet(&endpoint, &user)) {
    FrameDecoder decoder(m_limits.maxRequestBytes, kDefaultMaxJsonValues);
    const auto firstRequestDeadline = std::chrono::steady_clock::now() + m_limits.firstRequestLimit;
    char buffer[65536];
    bool open = true;
    while (open) {
      if (!m_greeted) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(firstRequestDeadline -
                                                                                std::chrono::steady_clock::now());
        pollfd ready{m_fd, POLLIN, 0};
        const int polled = left.count() > 0 ? ::poll(&ready, 1, static_cast<int>(left.count())) : 0;
        if (polled < 0 && errno == EINTR) continue;
        if (polled == 0) {
          cbl::WriteLog(1, "client connection closed: no request within %lld ms",
                        static_cast<long long>(m_limits.firstRequestLimit.count()));
          break;
        }
      }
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
          m_greeted = true;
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
    detail::ScopedClientCall call(user);
    endpoint->Release();
  }
  Close();
  m_writer.join();
  m_finished = true;
}

// Checks the peer, creates its object and says hello; false (after queueing
// the refusal) when the connection is not served.
bool Connection::Greet(IMessageEndpoint** endpoint, std::wstring* user) {
  ucred peer{};
  socklen_t peerLength = sizeof peer;
  if (getsockopt(m_fd, SOL_SOCKET, SO_PEERCRED, &peer, &peerLength) != 0 || peer.uid != geteuid()) {
    cbl::WriteLog(1, "activation refused: client uid %u is not this server's user", static_cast<unsigned>(peer.uid));
    Send(ErrorMessage("hello", E_ACCESSDENIED, "access denied: the server belongs to another user", nullptr).get());
    return false;
  }
  if (m_singleUse && m_singleUse->exchange(true)) {
    Send(ErrorMessage("hello", REGDB_E_CLASSNOTREG, "the class served its one activation", nullptr).get());
    return false;
  }
  *user = detail::UserNameOf(peer.uid);
  HRESULT hr;
  {
    detail::ScopedClientCall call(*user);
    hr = m_factory->CreateInstance(nullptr, IID_IMessageEndpoint, reinterpret_cast<void**>(endpoint));
  }
  if (FAILED(hr) || *endpoint == nullptr) {
    if (SUCCEEDED(hr)) hr = E_NOINTERFACE;
    Send(ErrorMessage("hello", hr, "the server refused to create an object", nullptr).get());
    return false;
  }
  // The object may have been shut down already (its service ended while it
  // was being made): then the connection ends here instead of staying open
  // with nothing behind it.
  hr = (*endpoint)->Connect(this);
  if (FAILED(hr)) {
    Send(ErrorMessage("hello", hr, "the server is shutting down", nullptr).get());
    detail::ScopedClientCall call(*user);
    (*endpoint)->Release();
    *endpoint = nullptr;
    return false;
  }
  JsonPtr hello(cJSON_CreateObject());
  cJSON_AddStringToObject(hello.get(), "type", "hello");
  cJSON_AddNumberToObject(hello.get(), "hresult", S_OK);
  cJSON_AddStringToObject(hello.get(), "clsid", GuidToString(m_clsid).c_str());
  cJSON_AddStringToObject(hello.get(), "user", WideToUtf8(*user).c_str());
  cJSON_AddNumberToObject(hello.get(), "pid", getpid());
  Send(hello.get());
  return true;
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
  Queue(std::move(frame));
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
  void MakeRoom();

  CLSID m_clsid;
  IClassFactory* m_factory;
  std::shared_ptr<std::atomic<bool>> m_singleUse;
  ServerLimits m_limits = LimitsFromEnvironment();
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

// Idle connections must not lock real clients out: the oldest one that has
// not sent a request yet gives up its place.
void UnixLocalServer::MakeRoom() {
  for (auto it = m_connections.begin(); it != m_connections.end(); ++it) {
    if ((*it)->waitingForFirstRequest() && !(*it)->finished()) {
      cbl::WriteLog(1, "client connection closed: idle while the connection limit is reached");
      (*it)->Stop();
      m_connections.erase(it);
      return;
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
    if (m_connections.size() >= kMaxConnections) MakeRoom();
    if (m_connections.size() >= kMaxConnections) {
      std::string frame = EncodeFrame(ErrorMessage("hello", E_OUTOFMEMORY, "too many connections", nullptr).get());
      WriteAll(fd, frame, true);
      ::close(fd);
      continue;
    }
    m_connections.push_back(std::make_unique<Connection>(fd, m_clsid, m_factory, m_singleUse, m_limits));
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
