/*
 * Wraps a non-blocking IPv4 TCP socket as a ByteTransport. tcpConnectInet or the adopting
 * constructor sets up the descriptor, and write and read wait with poll instead of blocking. close
 * only shuts the socket down; the destructor releases the descriptor. m_open is the flag every
 * method consults, and each send, poll or receive failure calls close, so later calls return -1.
 */
#include "libtether/tcpcomm/tcp_connect_ex.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "libtether/log.h"

namespace tcpcomm {

CTcpConnectEx::CTcpConnectEx(int connectedSocket) : m_socket(connectedSocket) {
  if (m_socket < 0) return;
  // Makes an adopted descriptor non-blocking and disables Nagle's algorithm, as tcpConnectInet
  // does for its own socket.
  fcntl(m_socket, F_SETFL, fcntl(m_socket, F_GETFL) | O_NONBLOCK);
  const int on = 1;
  setsockopt(m_socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  m_open.store(true);
}

CTcpConnectEx::~CTcpConnectEx() {
  if (m_socket >= 0) ::close(m_socket);
}

bool CTcpConnectEx::IsDottedQuad(const std::string& text) {
  if (text.empty() || !isdigit(static_cast<unsigned char>(text[0]))) return false;
  int parts = 0;
  size_t i = 0;
  while (i <= text.size()) {
    size_t digits = 0;
    int value = 0;
    while (i < text.size() && isdigit(static_cast<unsigned char>(text[i]))) {
      value = value * 10 + (text[i] - '0');
      if (++digits > 3) return false;
      ++i;
    }
    if (digits == 0 || value > 255) return false;
    ++parts;
    if (i == text.size()) break;
    if (text[i] != '.') return false;
    ++i;
  }
  return parts == 4;
}

int CTcpConnectEx::tcpConnectInet(const std::string& serverIp, uint16_t port, int timeoutMs) {
  // A held descriptor refuses a second connect. m_socket is set only on success, so after a failed
  // attempt the object can try again.
  if (m_socket >= 0 || !IsDottedQuad(serverIp) || port == 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  if (inet_pton(AF_INET, serverIp.c_str(), &address.sin_addr) != 1) return -1;

  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  auto fail = [fd](const char* step) {
    tether::detail::Diagnostic("%s: %s\n", step, strerror(errno));
    ::close(fd);
    return -1;
  };
  // A non-blocking connect normally returns EINPROGRESS; completion is learned from POLLOUT and
  // SO_ERROR.
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno != EINPROGRESS) {
    return fail("tcpConnectInet::connect");
  }
  pollfd waitFor{fd, POLLOUT, 0};
  const int ready = poll(&waitFor, 1, timeoutMs > 0 ? timeoutMs : 6000);
  if (ready <= 0) {
    // Sets errno so the diagnostic reports a time-out instead of a stale error.
    if (ready == 0) errno = ETIMEDOUT;
    return fail("tcpConnectInet::select");
  }
  int error = 0;
  socklen_t length = sizeof error;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
    if (error != 0) errno = error;
    return fail("tcpConnectInet::getpeername");
  }
  // Notice a dead peer quickly without application traffic. Linux counts the
  // probe interval in whole seconds.
  const int on = 1;
  const int idleSeconds = 1;
  const int intervalSeconds = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0 ||
      setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idleSeconds, sizeof idleSeconds) != 0 ||
      setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intervalSeconds, sizeof intervalSeconds) != 0 ||
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) {
    return fail("tcpConnectInet::setsockopt");
  }
  m_socket = fd;
  m_open.store(true);
  return 0;
}

int CTcpConnectEx::write(const uint8_t* data, size_t size, int timeoutMs) {
  if (!m_open.load()) return -1;
  if (data == nullptr || size == 0 || size > INT32_MAX) return -2;
  size_t sent = 0;
  while (sent < size) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE.
    const ssize_t n = ::send(m_socket, data + sent, size - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      tether::detail::Diagnostic("CTcpConnect::send: %s\n", strerror(errno));
      close();
      return -4;
    }
    // The send buffer is full, or send returned 0. Waits until writable, up to timeoutMs (<= 0:
    // 3000) for each wait, not for the whole write.
    pollfd waitFor{m_socket, POLLOUT, 0};
    const int ready = poll(&waitFor, 1, timeoutMs > 0 ? timeoutMs : 3000);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      close();
      return -3;
    }
    if (ready == 0) {
      // A block that cannot go out is a failed send, not a quiet success.
      TETHER_LOG_ERROR("sock[%d] not writable for %d ms, connection dropped.", m_socket, timeoutMs);
      close();
      return -5;
    }
  }
  // Only a complete write succeeds; size was capped at INT32_MAX, so it fits the return type.
  return static_cast<int>(size);
}

int CTcpConnectEx::read(uint8_t* buffer, size_t capacity, int timeoutMs) {
  if (!m_open.load()) return -1;
  if (buffer == nullptr || capacity == 0) return -2;
  pollfd waitFor{m_socket, POLLIN, 0};
  // timeoutMs <= 0 waits with no limit; a time-out or an interrupted poll returns 0, meaning
  // nothing yet.
  const int ready = poll(&waitFor, 1, timeoutMs > 0 ? timeoutMs : -1);
  if (ready == 0 || (ready < 0 && errno == EINTR)) return 0;
  if (ready < 0) {
    close();
    return -3;
  }
  // Reads at most 8192 bytes per call, whatever the capacity.
  const ssize_t n = ::recv(m_socket, buffer, std::min<size_t>(capacity, 8192), 0);
  if (n > 0) return static_cast<int>(n);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return 0;
  // A return of 0 from recv means the peer closed, and it also ends in -4. The message is skipped
  // once close() has already run.
  if (n < 0 && m_open.load()) tether::detail::Diagnostic("CTcpConnect::recv: %s\n", strerror(errno));
  close();
  return -4;
}

void CTcpConnectEx::close() {
  // exchange makes shutdown run once even with concurrent callers; the descriptor stays valid
  // until the destructor.
  if (m_open.exchange(false)) shutdown(m_socket, SHUT_RDWR);
}

}  // namespace tcpcomm
