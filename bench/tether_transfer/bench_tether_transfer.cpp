// Push and pull of 256 MB between libtether and device-sim on loopback.
// Prints wall time as a ratio to a floor measured in the same run (a bare
// socket copy of the same file into a file, on loopback, 64 KiB blocks) and
// CPU time (both sides: this process and device-sim) per megabyte.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"
#include "tests/support/tool_process.h"
#include "tether/down_load_new.h"
#include "tools/tether/file_md5.h"

namespace {

constexpr size_t kBytes = 256u << 20;
// 256 MiB counted in units of 2^20 bytes, so 256; the MB/s and ms/MB figures divide by it.
constexpr double kMegabytes = static_cast<double>(kBytes) / (1 << 20);

double ProcessCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// utime + stime of another process, from /proc/<pid>/stat.
double ChildCpuSeconds(pid_t pid) {
  // A missing or unreadable stat file leaves the text empty, no ')' is found and the result is 0.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // Fields are split after the last ')' so a command name holding spaces or parentheses cannot
  // shift them; the first field kept is the state.
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::vector<std::string> fields;
  std::string field;
  // Running to text.size() inclusive flushes the final field, which has no trailing space.
  for (size_t i = close + 2; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == ' ') {
      fields.push_back(field);
      field.clear();
    } else {
      field.push_back(text[i]);
    }
  }
  if (fields.size() < 13) return 0;
  // Indexes 11 and 12 counted from the state field are utime and stime in clock ticks; e.g. 250 +
  // 50 ticks at 100 per second gives 3 s.
  return (std::stod(fields[11]) + std::stod(fields[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

struct Figure {
  double seconds;
  double cpuSeconds;
};

Figure Measure(pid_t other, const std::function<bool()>& work) {
  // With no other pid only this process is counted, which for the floor covers both its sending
  // and its receiving thread.
  const double cpuBefore = ProcessCpuSeconds() + (other > 0 ? ChildCpuSeconds(other) : 0);
  const auto start = std::chrono::steady_clock::now();
  // A failed run returns -1 seconds, which main checks once all runs are done.
  if (!work()) return {-1, 0};  // the caller reports it; device-sim is stopped on the way out
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double cpuAfter = ProcessCpuSeconds() + (other > 0 ? ChildCpuSeconds(other) : 0);
  return {seconds, cpuAfter - cpuBefore};
}

// The floor: the file sent over a bare loopback socket and written to a file.
bool RawSocketCopy(const std::string& source, const std::string& destination) {
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // Port 0 from the zeroed address lets the kernel pick a port; getsockname writes it back into
  // address for the connect below.
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener, 1) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return false;
  }
  std::thread receiver([listener, destination] {
    const int fd = accept(listener, nullptr, nullptr);
    FILE* out = fopen(destination.c_str(), "wb");
    std::vector<char> block(1 << 16);
    ssize_t got = 0;
    while ((got = recv(fd, block.data(), block.size(), 0)) > 0) fwrite(block.data(), 1, static_cast<size_t>(got), out);
    fclose(out);
    close(fd);
  });
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  FILE* in = fopen(source.c_str(), "rb");
  std::vector<char> block(1 << 16);
  size_t got = 0;
  while (ok && (got = fread(block.data(), 1, block.size(), in)) > 0) {
    for (size_t sent = 0; sent < got;) {
      const ssize_t n = send(fd, block.data() + sent, got - sent, 0);
      if (n <= 0) {
        ok = false;
        break;
      }
      sent += static_cast<size_t>(n);
    }
  }
  fclose(in);
  // Closing the sending socket before the join ends the receiver's loop; joining first would wait
  // forever.
  close(fd);
  receiver.join();
  close(listener);
  return ok;
}

void Print(const char* name, const Figure& figure, const Figure& floor) {
  // CPU per megabyte: 2.56 s of CPU over 256 MB prints 10 ms/MB.
  printf("%-28s %6.2f s  %7.1f MB/s  ratio to floor %5.2f  CPU %6.2f ms/MB\n", name, figure.seconds,
         kMegabytes / figure.seconds, figure.seconds / floor.seconds, figure.cpuSeconds * 1000 / kMegabytes);
}

}  // namespace

int main() {
  test_support::TempDir dir;
  std::string error;
  auto sim =
      test_support::ToolProcess::Start(test_support::BinPath("device-sim"), {"--root", dir.file("device")}, error);
  if (!sim) {
    fprintf(stderr, "bench_tether_transfer: %s\n", error.c_str());
    return 1;
  }
  const std::string source = dir.file("source.bin");
  {
    std::mt19937_64 generator(256);
    // 8,192 words of 8 bytes make 64 KiB per write, 4,096 writes in all; the fixed seed gives the
    // same file each run.
    std::vector<uint64_t> block(1 << 13);
    FILE* out = fopen(source.c_str(), "wb");
    for (size_t written = 0; written < kBytes; written += block.size() * 8) {
      for (uint64_t& word : block) word = generator();
      fwrite(block.data(), 8, block.size(), out);
    }
    fclose(out);
  }

  CDownLoadNew session;
  // Connects to the simulator's port before any run; all three transfers share this session.
  if (session.initCommDevice(COMM_DEVICE_ETH_NEW, 0, 0, "127.0.0.1", sim->port()) != 0) {
    fprintf(stderr, "bench_tether_transfer: cannot connect to device-sim\n");
    return 1;
  }
  // The floor runs first and counts only this process; the other runs add device-sim's CPU.
  const Figure floor = Measure(0, [&] { return RawSocketCopy(source, dir.file("raw.bin")); });
  const Figure push =
      Measure(sim->pid(), [&] { return session.downloadFile(source.c_str(), "/bench/push.bin", nullptr) == 0; });
  const std::string md5 = tethertool::FileMd5(source);
  // The same push with the source's MD5 passed along.
  const Figure pushMd5 = Measure(
      sim->pid(), [&] { return session.downloadFile(source.c_str(), "/bench/push-md5.bin", md5.c_str()) == 0; });
  // Pulls the file written by the first push, so it must run after that push.
  const Figure pull = Measure(
      sim->pid(), [&] { return session.uploadFile("/bench/push.bin", dir.file("pulled.bin").c_str(), 600000) == 0; });
  // Nothing is printed unless all four runs succeeded.
  if (floor.seconds < 0 || push.seconds < 0 || pushMd5.seconds < 0 || pull.seconds < 0) {
    fprintf(stderr, "bench_tether_transfer: a run failed\n");
    return 1;
  }
  printf("256 MB on loopback, CPU counts both sides\n");
  // The floor against itself prints a ratio of 1.
  Print("floor: raw socket copy", floor, floor);
  Print("push (no MD5)", push, floor);
  Print("push (with MD5, as tether)", pushMd5, floor);
  Print("pull (device sends MD5)", pull, floor);
  return 0;
}
