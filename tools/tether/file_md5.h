// MD5 of a file as 32 lower-case hex characters, for pushes that the device
// checks and can resume. Thread-safe.
#pragma once

#include <string>

namespace tethertool {

// Empty when the file cannot be read.
std::string FileMd5(const std::string& path);

}  // namespace tethertool
