/*
 * Runs the platform-sim program as a child process for the channel tests and talks to it over HTTP
 * with libcurl. The constructor spawns it with stdout piped back and learns its port from the
 * first line it prints. Get, Post and the Ok variants all build on one Request helper, and the
 * destructor stops the child.
 */
#include "tests/channels/sim_process.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace channels_test {

namespace {

// libcurl write callback: appends each chunk to the reply string and returns the full byte count,
// since any other count makes libcurl abort the transfer.
size_t Collect(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// Returns the HTTP status code, or 0 if curl cannot be set up or the transfer fails.
int Request(const std::string& url, const std::string* body, std::string& reply,
            const std::vector<std::string>& headers = {}) {
  reply.clear();
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return 0;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // NOSIGNAL keeps libcurl from using signals for its timeouts, which matters when several threads
  // use curl.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
  if (body != nullptr) {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body->size()));
  }
  curl_slist* headerList = nullptr;
  for (const std::string& header : headers) headerList = curl_slist_append(headerList, header.c_str());
  if (headerList != nullptr) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headerList);
  long status = 0;
  // status is read only on success; otherwise it stays 0.
  if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  curl_slist_free_all(headerList);
  return static_cast<int>(status);
}

}  // namespace

SimProcess::SimProcess(const std::vector<std::string>& args) {
  int out[2];
  if (pipe(out) != 0) throw std::runtime_error("pipe failed");
  const std::string program = std::string(TAGWELL_BIN_DIR) + "/platform-sim";
  std::vector<std::string> all{program};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& arg : all) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's stdout becomes the pipe's write end, and the child does not inherit the read end.
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  const int spawned = posix_spawn(&m_pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent closes its write end, so the read loop sees end of file if the child exits before
  // printing a newline.
  close(out[1]);
  if (spawned != 0) {
    close(out[0]);
    throw std::runtime_error("cannot start " + program);
  }
  // The first line names the port: "port <N>".
  std::string line;
  char c;
  while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
  close(out[0]);
  // The port is the text after the last space: for "port 8123", atoi reads 8123.
  const std::size_t colon = line.rfind(" ");
  if (colon != std::string::npos) m_port = std::atoi(line.c_str() + colon + 1);
  // atoi yields 0 for text that is not a number, so a garbled line also lands here; the child is
  // killed and reaped before throwing.
  if (m_port <= 0) {
    kill(m_pid, SIGKILL);
    waitpid(m_pid, nullptr, 0);
    throw std::runtime_error("platform-sim printed no port: " + line);
  }
}

// SIGTERM asks the simulator to stop, and waitpid reaps it so no zombie is left.
SimProcess::~SimProcess() {
  if (m_pid > 0) {
    kill(m_pid, SIGTERM);
    waitpid(m_pid, nullptr, 0);
  }
}

int SimProcess::Get(const std::string& path, std::string& reply) const {
  return Request(baseUrl() + path, nullptr, reply);
}

int SimProcess::Post(const std::string& path, const std::string& body, std::string& reply) const {
  return Request(baseUrl() + path, &body, reply);
}

// Sends WebSocket opening handshake headers on a plain GET and returns whatever status the
// simulator answers, or 0 on failure.
int SimProcess::RefusedUpgradeStatus(const std::string& target) const {
  std::string reply;
  return Request(baseUrl() + target, nullptr, reply,
                 {"Connection: Upgrade", "Upgrade: websocket", "Sec-WebSocket-Version: 13",
                  "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=="});
}

// EXPECT rather than ASSERT lets the test go on, and the reply is returned even when the status is
// not 200.
std::string SimProcess::GetOk(const std::string& path) const {
  std::string reply;
  EXPECT_EQ(Get(path, reply), 200) << path << ": " << reply;
  return reply;
}

std::string SimProcess::PostOk(const std::string& path, const std::string& body) const {
  std::string reply;
  EXPECT_EQ(Post(path, body, reply), 200) << path << ": " << reply;
  return reply;
}

// Binding to port 0 on loopback lets the kernel choose a free port, which getsockname reports; the
// socket is closed so the caller can bind that port itself.
int UnusedPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

}  // namespace channels_test
