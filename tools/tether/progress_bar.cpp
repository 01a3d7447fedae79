/*
 * Builds a text progress bar of `width` cells followed by the percentage and both byte counts in
 * megabytes.
 */
#include "tools/tether/progress_bar.h"

#include <algorithm>
#include <cstdio>

namespace tethertool {

std::string RenderProgress(uint64_t done, uint64_t total, int width) {
  // Clamping to total keeps the bar within `width`; a zero total renders an empty bar at 0%.
  const uint64_t shown = total == 0 ? 0 : std::min(done, total);
  const int percent = total == 0 ? 0 : static_cast<int>(shown * 100 / total);
  // Integer division rounds down: 5 of 10 bytes at width 30 fills 15 cells.
  const int filled = total == 0 ? 0 : static_cast<int>(shown * static_cast<uint64_t>(width) / total);
  std::string bar =
      "[" + std::string(static_cast<size_t>(filled), '#') + std::string(static_cast<size_t>(width - filled), '.') + "]";
  char numbers[96];
  snprintf(numbers, sizeof numbers, " %3d%%  %.1f MB / %.1f MB", percent, static_cast<double>(shown) / 1e6,
           static_cast<double>(total) / 1e6);
  return bar + numbers;
}

}  // namespace tethertool
