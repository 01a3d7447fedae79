// The clock periods and time-outs are read through: the push channels'
// keep-alive spacing, reconnect pauses, connect and write-back time-outs, and
// the OPC toolkit's subscription periods. Tests install a scaled or shifted
// clock so no test waits 20 or 60 seconds.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

namespace cbl {

class Clock {
 public:
  virtual ~Clock() = default;
  // Monotonic time in clock milliseconds.
  virtual int64_t NowMs() = 0;
  // The real duration of `clockMs` clock milliseconds, for sleeps and waits.
  virtual std::chrono::nanoseconds ToReal(int64_t clockMs) = 0;
};

// Real time, optionally running `scale` times faster, and shifted forward by
// whatever Advance adds (tests move it past a period without waiting).
// Thread-safe.
class ScaledClock : public Clock {
 public:
  explicit ScaledClock(double scale = 1.0);
  int64_t NowMs() override;
  std::chrono::nanoseconds ToReal(int64_t clockMs) override;
  void Advance(int64_t clockMs);

 private:
  const double m_scale;
  const std::chrono::steady_clock::time_point m_start;
  std::atomic<int64_t> m_offsetMs{0};
};

// The process-wide clock (real time unless a test installed another).
// Thread-safe; a thread keeps the clock it read for as long as it uses it.
std::shared_ptr<Clock> GetClock();
void SetClock(std::shared_ptr<Clock> clock);

// Sleeps `clockMs` clock milliseconds on the process-wide clock.
void SleepClockMs(int64_t clockMs);

}  // namespace cbl
