/*
 * Implements a scaled monotonic clock and the process-wide clock slot. ScaledClock time is real
 * steady time since construction times the scale, plus an offset that Advance adds to; ToReal
 * undoes only the scaling. GetClock installs a real-time clock on first use under a mutex and
 * returns shared ownership, so SetClock cannot free a clock a caller still holds.
 */
#include "cbl/clock.h"

#include <mutex>
#include <thread>

namespace cbl {

// A scale of zero or below becomes 1.0, so ToReal never divides by zero.
ScaledClock::ScaledClock(double scale) : m_scale(scale > 0 ? scale : 1.0), m_start(std::chrono::steady_clock::now()) {}

int64_t ScaledClock::NowMs() {
  const auto real = std::chrono::steady_clock::now() - m_start;
  const double realMs = std::chrono::duration<double, std::milli>(real).count();
  return static_cast<int64_t>(realMs * m_scale) + m_offsetMs.load();
}

std::chrono::nanoseconds ScaledClock::ToReal(int64_t clockMs) {
  if (clockMs <= 0) return std::chrono::nanoseconds(0);
  return std::chrono::nanoseconds(static_cast<int64_t>(static_cast<double>(clockMs) * 1e6 / m_scale));
}

void ScaledClock::Advance(int64_t clockMs) {
  m_offsetMs.fetch_add(clockMs);
}

namespace {
std::mutex g_clockMutex;
std::shared_ptr<Clock> g_clock;
}  // namespace

std::shared_ptr<Clock> GetClock() {
  std::lock_guard<std::mutex> guard(g_clockMutex);
  if (!g_clock) g_clock = std::make_shared<ScaledClock>(1.0);
  return g_clock;
}

void SetClock(std::shared_ptr<Clock> clock) {
  std::lock_guard<std::mutex> guard(g_clockMutex);
  g_clock = std::move(clock);
}

void SleepClockMs(int64_t clockMs) {
  std::this_thread::sleep_for(GetClock()->ToReal(clockMs));
}

}  // namespace cbl
