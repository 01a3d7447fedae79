// Lines per second through CLogFileBase::write against a floor loop that
// opens, appends and closes the same file with the same line (what every
// write must do anyway). Prints both rates and their ratio; best of 5 rounds.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "cbl/log_file_base.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kLines = 20000;
const std::string kMessage = "WriteData kind 0: 100 points updated, table size 100000";

double FloorRate(const std::string& path, const std::string& line) {
  const auto start = Clock::now();
  for (int i = 0; i < kLines; ++i) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::abort();
    ::close(fd);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::filesystem::remove(path);
  return kLines / seconds;
}

double WriteRate(cbl::CLogFileBase& log) {
  const auto start = Clock::now();
  for (int i = 0; i < kLines; ++i) log.info(kMessage);
  return kLines / std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main() {
  char pattern[] = "/tmp/benchlog.XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  const std::string dir = pattern;
  // Same bytes as a formatted line.
  const std::string line = "[INFO][2026-12-12 13:00:00] " + kMessage + "\n";

  double floorBest = 0, plainBest = 0, rotatingBest = 0;
  for (int round = 0; round < 5; ++round) {
    floorBest = std::max(floorBest, FloorRate(dir + "/floor.log", line));

    cbl::CLogFileBase plain;  // limit far above what the run writes: no rotation
    plain.limit(dir + "/plain.log", 1 << 30, 32, cbl::CLogFileBase::FLAG_FILE);
    plainBest = std::max(plainBest, WriteRate(plain));
    std::filesystem::remove(dir + "/plain.log");

    cbl::CLogFileBase rotating;  // the deliverables' settings: rotates every ~3400 lines
    rotating.limit(dir + "/rotating.log", 262144, 32, cbl::CLogFileBase::FLAG_FILE);
    rotatingBest = std::max(rotatingBest, WriteRate(rotating));
  }
  std::filesystem::remove_all(dir);

  std::printf("log_file: rotating log write, best of 5 rounds\n");
  std::printf("  floor (open+append+close): %.0f lines/s\n", floorBest);
  std::printf("  write, no rotation:        %.0f lines/s  ratio %.2f\n", plainBest, plainBest / floorBest);
  std::printf("  write, 256 KiB rotation:   %.0f lines/s  ratio %.2f\n", rotatingBest, rotatingBest / floorBest);
  std::printf("ROW rotating log write, lines/s:   %.2f x floor (goal >= 0.85)\n", rotatingBest / floorBest);
  return 0;
}
