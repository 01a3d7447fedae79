// A push and a command over an in-memory transport that breaks the link at
// step N (the Nth write or data-carrying read of the host), for every N a
// whole run takes. The device side is device-sim's own session code, so
// resumption is exercised against the real receiver.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <thread>

#include "libtether/tcpcomm/tcp_comm_op_new.h"
#include "tests/tether/device_fixture.h"
#include "tools/device-sim/device_session.h"

namespace tethertest {
namespace {

// State shared by both ends: one byte queue per direction, guarded by mutex and signalled through
// changed. closed ends the link for both sides at once.
struct Pipe {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<uint8_t> toDevice;
  std::deque<uint8_t> toHost;
  bool closed = false;
};

// Counts the host's steps over every connection of one run; breaks step N.
struct FaultPlan {
  // One plan is shared by every connection of a run, so step N counts across reconnections. steps
  // is atomic because reads and writes can run on different threads.
  explicit FaultPlan(int failAt) : failAt(failAt) {}
  // Counts the step before comparing, so steps are numbered from 1 and only step failAt breaks.
  // Later steps are just counted.
  bool breaksNow() { return ++steps == failAt; }
  const int failAt;
  std::atomic<int> steps{0};
};

class PipeEnd : public tether::ByteTransport {
 public:
  PipeEnd(std::shared_ptr<Pipe> pipe, bool host, std::shared_ptr<FaultPlan> plan)
      : m_pipe(std::move(pipe)), m_host(host), m_plan(std::move(plan)) {}

  int write(const uint8_t* data, size_t size, int) override {
    std::lock_guard<std::mutex> lock(m_pipe->mutex);
    // A write on a closed pipe returns -1 without counting a step.
    if (m_pipe->closed) return -1;
    // A broken write delivers nothing: its bytes are lost and both ends see the pipe closed.
    if (m_plan && m_plan->breaksNow()) return breakLocked();
    std::deque<uint8_t>& out = m_host ? m_pipe->toDevice : m_pipe->toHost;
    out.insert(out.end(), data, data + size);
    m_pipe->changed.notify_all();
    return static_cast<int>(size);
  }

  int read(uint8_t* buffer, size_t capacity, int timeoutMs) override {
    std::unique_lock<std::mutex> lock(m_pipe->mutex);
    std::deque<uint8_t>& in = m_host ? m_pipe->toHost : m_pipe->toDevice;
    // A non-positive timeout waits at most 1000 ms.
    m_pipe->changed.wait_for(lock, std::chrono::milliseconds(timeoutMs > 0 ? timeoutMs : 1000),
                             [&] { return m_pipe->closed || !in.empty(); });
    if (m_pipe->closed) return -4;
    // A timeout returns 0 before the fault check, so only data-carrying reads count as steps.
    if (in.empty()) return 0;
    // When the read breaks, the queued bytes stay unread.
    if (m_plan && m_plan->breaksNow()) return breakLocked();
    const size_t n = std::min(capacity, in.size());
    std::copy(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(n), buffer);
    in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(n));
    return static_cast<int>(n);
  }

  void close() override {
    std::lock_guard<std::mutex> lock(m_pipe->mutex);
    m_pipe->closed = true;
    m_pipe->changed.notify_all();
  }
  bool isOpen() const override {
    std::lock_guard<std::mutex> lock(m_pipe->mutex);
    return !m_pipe->closed;
  }
  // The host end is 1 and the device end is 2.
  int id() const override { return m_host ? 1 : 2; }

 private:
  // Called with the pipe mutex held. It returns -4, the same code a read of a closed pipe gives.
  int breakLocked() {
    m_pipe->closed = true;
    m_pipe->changed.notify_all();
    return -4;
  }

  std::shared_ptr<Pipe> m_pipe;
  bool m_host;
  std::shared_ptr<FaultPlan> m_plan;
};

// One device with its file tree; every connection is served on its own thread.
class InMemoryDevice {
 public:
  explicit InMemoryDevice(const std::string& root) : m_state(Options(root)) {}
  // Raises m_stop before joining so that serving threads watching it can finish. Sessions must be
  // gone first, because the connectors capture this.
  ~InMemoryDevice() {
    m_stop.store(true);
    for (std::thread& thread : m_threads) thread.join();
  }

  tcpcomm::Connector connector(std::shared_ptr<FaultPlan> plan) {
    // Address, port and timeout are ignored. Each connect makes a fresh pipe, serves its device
    // end on a new thread, and hands the session the host end, the only end carrying the plan.
    return [this, plan](const std::string&, uint16_t, int, std::shared_ptr<tether::ByteTransport>& out) {
      auto pipe = std::make_shared<Pipe>();
      auto deviceEnd = std::make_shared<PipeEnd>(pipe, false, nullptr);
      m_threads.emplace_back([this, deviceEnd] { devicesim::ServeConnection(deviceEnd, m_state, m_stop); });
      out = std::make_shared<PipeEnd>(pipe, true, plan);
      return 0;
    };
  }

 private:
  static devicesim::DeviceOptions Options(const std::string& root) {
    devicesim::DeviceOptions options;
    options.root = root;
    return options;
  }

  devicesim::DeviceState m_state;
  std::atomic<bool> m_stop{false};
  std::vector<std::thread> m_threads;
};

TEST(ScriptedTransport, PushAndCommandSurviveABreakAtEveryStep) {
  test_support::TempDir dir;
  // 3 * 4096 + 100 bytes span three full pieces and a short fourth.
  const std::string content = RandomBytes(3 * 4096 + 100, 21);
  const std::string local = dir.write("source.bin", content);
  const std::string md5 = Md5Of(local);
  tcpcomm::TcpTimings timings = TestTimings();
  timings.endpoint.startTimeoutMs = 2000;
  timings.endpoint.finishTimeoutMs = 2000;

  int runs = 0;
  // Each run uses a fresh device root and plan and breaks the link at step failAt. The run must
  // still push the file whole and answer a command.
  for (int failAt = 1;; ++failAt) {
    auto plan = std::make_shared<FaultPlan>(failAt);
    const std::string root = dir.file("device" + std::to_string(failAt));
    InMemoryDevice device(root);
    {
      tcpcomm::CTcpCommOpNew session(device.connector(plan), timings);
      ASSERT_EQ(session.startupClient("127.0.0.1", 5000, {}), 0);
      EXPECT_EQ(session.transfer(local, "/pushed.bin", md5), 0) << "break at step " << failAt;
      EXPECT_EQ(ReadFile(root + "/pushed.bin"), content) << "break at step " << failAt;
      std::string result;
      EXPECT_EQ(session.command("echo after", result, 2000), 0) << "break at step " << failAt;
      EXPECT_EQ(result, "after") << "break at step " << failAt;
    }
    ++runs;
    // A run that took fewer than failAt steps had no break, so every earlier step has already been
    // broken once and the loop ends.
    if (plan->steps.load() < failAt) break;  // the run ended before step N: every step was broken once
  }
  EXPECT_GT(runs, 8);
  RecordProperty("runs", runs);
}

}  // namespace
}  // namespace tethertest
