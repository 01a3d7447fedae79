// One WebSocket connection attempt: the connect time-out bounds the whole
// attempt, and the upgrade request names an IPv6 host in brackets. Also
// the COV mailbox's put-back of a write-back whose send failed.
#include "channels/ws_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "channels/cov_mailbox.h"
#include "platform/sync/event.h"
#include "tests/support/poll.h"

namespace {

using Clock = std::chrono::steady_clock;

// A name lookup that never answers until the test lets it go.
std::atomic<bool> g_releaseLookup{false};
int BlockedLookup(const char*, const char*, const addrinfo*, addrinfo**) {
  while (!g_releaseLookup.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return EAI_NONAME;
}

// A listener on a loopback address; ports are the system's choice.
class Listener {
 public:
  explicit Listener(bool ipv6) {
    m_fd = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    sockaddr_storage address{};
    socklen_t length = 0;
    if (ipv6) {
      auto& a = reinterpret_cast<sockaddr_in6&>(address);
      a.sin6_family = AF_INET6;
      a.sin6_addr = in6addr_loopback;
      length = sizeof a;
    } else {
      auto& a = reinterpret_cast<sockaddr_in&>(address);
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      length = sizeof a;
    }
    m_ok = bind(m_fd, reinterpret_cast<sockaddr*>(&address), length) == 0 && listen(m_fd, 4) == 0 &&
           getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    m_port = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6&>(address).sin6_port
                        : reinterpret_cast<sockaddr_in&>(address).sin_port);
  }
  ~Listener() {
    if (m_client >= 0) close(m_client);
    close(m_fd);
  }
  bool ok() const { return m_ok; }
  int port() const { return m_port; }

  // Accepts one connection and reads the upgrade request's header; never answers.
  std::string AcceptAndReadRequest() {
    m_client = accept(m_fd, nullptr, nullptr);
    std::string request;
    char buffer[512];
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t got = read(m_client, buffer, sizeof buffer);
      if (got <= 0) break;
      request.append(buffer, static_cast<size_t>(got));
    }
    return request;
  }

 private:
  int m_fd = -1;
  int m_client = -1;
  int m_port = 0;
  bool m_ok = false;
};

// Connects to `url` with `timeout` and runs the loop: whether onError came,
// and how long the attempt took.
struct Attempt {
  bool failed = false;
  bool connected = false;
  Clock::duration took{};
};
Attempt Connect(const std::string& url, std::chrono::milliseconds timeout) {
  Attempt attempt;
  channels::detail::WsEvents events;
  events.onConnection = [&] { attempt.connected = true; };
  events.onError = [&] { attempt.failed = true; };
  channels::detail::WsClient client(std::move(events), 1024);
  const auto start = Clock::now();
  client.Connect(url, timeout);
  client.Run();
  attempt.took = Clock::now() - start;
  return attempt;
}

TEST(WsClientConnect, TimeOutEndsABlockedLookupAndASilentHandshake) {
  constexpr auto kTimeout = std::chrono::milliseconds(300);
  constexpr auto kBound = std::chrono::seconds(3);  // generous: only a hang fails

  // A lookup that never returns: the attempt still ends at the time-out.
  g_releaseLookup = false;
  channels::detail::SetLookupHook(&BlockedLookup);
  const Attempt lookup = Connect("ws://lookup.blocked.test:80/x", kTimeout);
  channels::detail::SetLookupHook(nullptr);
  g_releaseLookup = true;
  EXPECT_TRUE(lookup.failed);
  EXPECT_FALSE(lookup.connected);
  EXPECT_LT(lookup.took, kBound);
  EXPECT_GE(lookup.took, kTimeout);

  // A server that takes the connection and never answers the upgrade.
  Listener silent(false);
  ASSERT_TRUE(silent.ok());
  std::thread server([&] { silent.AcceptAndReadRequest(); });
  const Attempt handshake = Connect("ws://127.0.0.1:" + std::to_string(silent.port()) + "/x", kTimeout);
  server.join();
  EXPECT_TRUE(handshake.failed);
  EXPECT_LT(handshake.took, kBound);
}

TEST(WsClientConnect, HostHeaderBracketsAnIpv6Address) {
  Listener server(true);
  if (!server.ok()) GTEST_SKIP() << "no IPv6 loopback here";
  std::string request;
  std::thread accepting([&] { request = server.AcceptAndReadRequest(); });
  const std::string port = std::to_string(server.port());
  Connect("ws://[::1]:" + port + "/box-data/x", std::chrono::milliseconds(500));
  accepting.join();
  EXPECT_NE(request.find("\r\nHost: [::1]:" + port + "\r\n"), std::string::npos) << request;

  // An IPv4 address or a name stays as it is.
  Listener v4(false);
  ASSERT_TRUE(v4.ok());
  std::thread accepting4([&] { request = v4.AcceptAndReadRequest(); });
  Connect("ws://127.0.0.1:" + std::to_string(v4.port()) + "/x", std::chrono::milliseconds(500));
  accepting4.join();
  EXPECT_NE(request.find("\r\nHost: 127.0.0.1:" + std::to_string(v4.port()) + "\r\n"), std::string::npos) << request;
}

TEST(CovMailbox, AMessageWhoseSendFailedIsPendingAgainUntilItsWriterGivesUp) {
  channels::CovMailbox mailbox;
  platform::sync::Event sent(platform::sync::Event::Reset::Manual);
  const uint64_t ticket = mailbox.Put("{\"monitorId\":\"5\"}");
  auto taken = mailbox.Take();
  ASSERT_TRUE(taken);
  EXPECT_FALSE(mailbox.Pending());

  // The connection dropped before it took the message: the next one sends it.
  mailbox.PutBack(taken->first, taken->second);
  EXPECT_TRUE(mailbox.Pending());
  taken = mailbox.Take();
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->first, ticket);
  EXPECT_EQ(taken->second, "{\"monitorId\":\"5\"}");
  mailbox.Sent(taken->first, sent);
  EXPECT_TRUE(mailbox.Conclude(ticket, sent));

  // Once the writer has given up, a late failure puts nothing back.
  const uint64_t late = mailbox.Put("{\"monitorId\":\"6\"}");
  taken = mailbox.Take();
  ASSERT_TRUE(taken);
  EXPECT_FALSE(mailbox.Conclude(late, sent));
  mailbox.PutBack(taken->first, taken->second);
  EXPECT_FALSE(mailbox.Pending());
  EXPECT_FALSE(mailbox.Take());
}

}  // namespace
