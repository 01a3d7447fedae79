// A one-line progress bar on a terminal, redrawn in place on standard error.
#pragma once

#include <cstdint>
#include <string>

namespace tethertool {

// "[#####.....]  50%  1.2 MB / 2.4 MB" for `done` of `total` bytes, `width` cells.
std::string RenderProgress(uint64_t done, uint64_t total, int width = 30);

}  // namespace tethertool
