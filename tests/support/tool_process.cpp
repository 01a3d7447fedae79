/*
 * Starts a build tool as a child with its stdout on a pipe, learns its port from the first line it
 * prints, and later stops it. Also provides a one-shot curl client for loopback requests. Start
 * spawns the child and reads its first line byte by byte under a deadline. It parses "port <N>"
 * and then hands the pipe to a drain thread that reads until end of file. stop, called by hand or
 * from the destructor, sends SIGTERM, escalates to SIGKILL, reaps the child, joins the drain
 * thread and closes the pipe. LocalHttp is independent of the process and needs only its port.
 */
#include "tests/support/tool_process.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

extern char** environ;

namespace test_support {

std::string BinPath(const std::string& name) {
  return std::string(TAGWELL_BIN_DIR) + "/" + name;
}

std::unique_ptr<ToolProcess> ToolProcess::Start(const std::string& program, const std::vector<std::string>& args,
                                                std::string& error, int timeoutMs) {
  int pipeFds[2];
  // O_CLOEXEC keeps both pipe ends out of any later child. The child still gets its stdout,
  // because the descriptor made by dup2 does not carry the flag.
  if (pipe2(pipeFds, O_CLOEXEC) != 0) {
    error = "pipe failed";
    return nullptr;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  // The program is started by path with this process's environment, so XDG variables set by a test
  // reach it.
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent closes its write end at once; otherwise the read end would never see end of file
  // when the child exits.
  close(pipeFds[1]);
  if (spawned != 0) {
    close(pipeFds[0]);
    error = "cannot start " + program;
    return nullptr;
  }
  // From here on the object owns the pid and the pipe, so each early return below destroys it, and
  // the destructor's stop kills the child.
  std::unique_ptr<ToolProcess> process(new ToolProcess());
  process->m_pid = pid;
  process->m_stdout = pipeFds[0];

  // Read the first line, byte by byte so nothing after it is consumed here.
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  // The line is capped at 64 characters; past that the loop ends and whatever was read is parsed.
  while (line.size() < 64) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd fd{process->m_stdout, POLLIN, 0};
    // poll waits at most for the time left. When the child exits, poll reports the pipe ready and
    // read returns 0, which is reported as an exit rather than as a timeout.
    if (left.count() <= 0 || poll(&fd, 1, static_cast<int>(left.count())) <= 0) {
      error = program + " printed no port line in time";
      return nullptr;  // the destructor stops it
    }
    char c;
    if (read(process->m_stdout, &c, 1) != 1) {
      error = program + " exited before printing its port";
      return nullptr;
    }
    if (c == '\n') break;
    line.push_back(c);
  }
  // Only a line beginning with "port " is parsed. atoi stops at the first non-digit, so "port
  // 8080\r" gives 8080; anything else gives 0, which the range check rejects.
  const int port = line.rfind("port ", 0) == 0 ? std::atoi(line.c_str() + 5) : 0;
  if (port <= 0 || port > 65535) {
    error = program + " printed \"" + line + "\" instead of its port";
    return nullptr;
  }
  process->m_port = static_cast<uint16_t>(port);
  // The descriptor is captured by value. The loop ends when read returns 0 or fails, which happens
  // once the child has exited and the pipe is empty.
  process->m_drain = std::thread([fd = process->m_stdout] {
    char buffer[4096];
    while (read(fd, buffer, sizeof buffer) > 0) {
    }
  });
  return process;
}

std::string ToolProcess::baseUrl() const {
  return "http://127.0.0.1:" + std::to_string(m_port);
}

int ToolProcess::stop() {
  // A second call, such as the destructor's after a manual stop, only returns the saved status.
  if (m_stopped) return m_status;
  m_stopped = true;
  kill(m_pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // With WNOHANG, waitpid returns 0 while the child runs; the loop checks every 10 ms, and the
  // child is killed and reaped after 5 s.
  while (waitpid(m_pid, &m_status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(m_pid, SIGKILL);
      waitpid(m_pid, &m_status, 0);
      break;
    }
    usleep(10000);
  }
  if (m_drain.joinable()) m_drain.join();  // ends at EOF once the tool is gone
  // The pipe is closed only after the drain thread has joined, since that thread reads from this
  // descriptor.
  close(m_stdout);
  return m_status;
}

ToolProcess::~ToolProcess() {
  stop();
}

namespace {

size_t Collect(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  // Returning the full size tells curl the data was taken; any other value would make curl abort
  // the transfer.
  return size * count;
}

}  // namespace

HttpReply LocalHttp(uint16_t port, const std::string& method, const std::string& path, const std::string& body) {
  HttpReply reply;
  CURL* curl = curl_easy_init();
  // Without a curl handle the reply keeps status 0 and an empty body.
  if (curl == nullptr) return reply;
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  // NOSIGNAL keeps curl from using signals, which matters with several threads. An empty PROXY
  // turns off proxies taken from the environment, so loopback requests go direct.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 30000L);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  // A POST always gets a body, even an empty one. The size is set before COPYPOSTFIELDS so that
  // curl copies exactly body.size() bytes.
  if (!body.empty() || method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(curl, CURLOPT_COPYPOSTFIELDS, body.c_str());
  }
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  // The status is read only after a completed transfer; on failure it stays 0, while the body may
  // hold part of an answer.
  if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return reply;
}

}  // namespace test_support
