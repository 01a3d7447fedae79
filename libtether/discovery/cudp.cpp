#include "libtether/discovery/cudp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace cbl {

CUdp::CUdp() {
  m_socket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (m_socket < 0) return;
  const int size = 16 * 1024 * 1024;
  const int on = 1;
  setsockopt(m_socket, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  setsockopt(m_socket, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  setsockopt(m_socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
}

CUdp::~CUdp() {
  if (m_socket >= 0) ::close(m_socket);
}

int CUdp::bind(uint16_t port, const std::string& address) {
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(port);
  if (m_socket < 0 || inet_pton(AF_INET, address.c_str(), &local.sin_addr) != 1 ||
      ::bind(m_socket, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    fprintf(stderr, "bind %s:%d error %d(%s)\n", address.c_str(), port, errno, strerror(errno));
    return -2;
  }
  return 0;
}

int CUdp::setBroadcast(bool on) {
  const int value = on ? 1 : 0;
  return m_socket >= 0 && setsockopt(m_socket, SOL_SOCKET, SO_BROADCAST, &value, sizeof value) == 0 ? 0 : -2;
}

int CUdp::sendTo(const void* data, size_t n, const std::string& ip, uint16_t port) {
  if (data == nullptr) return -1;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  if (m_socket < 0 || inet_pton(AF_INET, ip.c_str(), &to.sin_addr) != 1) return -2;
  const ssize_t sent = ::sendto(m_socket, data, n, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  return sent < 0 ? -2 : static_cast<int>(sent);
}

int CUdp::receiveFrom(void* buffer, size_t size, std::string& from, int timeoutMs) {
  if (buffer == nullptr) return -1;
  if (m_socket < 0) return -2;
  pollfd fd{m_socket, POLLIN, 0};
  const int ready = poll(&fd, 1, timeoutMs);
  if (ready == 0) return 0;
  if (ready < 0) return -2;
  sockaddr_in sender{};
  socklen_t length = sizeof sender;
  const ssize_t got = ::recvfrom(m_socket, buffer, size, 0, reinterpret_cast<sockaddr*>(&sender), &length);
  if (got < 0) return -2;
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &sender.sin_addr, text, sizeof text);
  from = text;
  return static_cast<int>(got);
}

}  // namespace cbl
