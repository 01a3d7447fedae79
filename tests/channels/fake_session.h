// A recording stand-in for the OPC library's WriteData export.
#pragma once

#include <chrono>
#include <functional>
#include <vector>

#include "session/session_state.h"

namespace channels_test {

struct WriteDataCall {
  int kind = 0;
  BoxInfoList* catalogue = nullptr;
  MPInfoMap points;
};

// Has the WriteDataFn signature; records a copy of every call. Thread-safe.
int32_t RecordWriteData(MPInfoMap* points, int32_t kind, BoxInfoList* catalogue);

std::vector<WriteDataCall> RecordedCalls();
void ClearRecordedCalls();
// Waits (up to `timeout`) until `done` holds for the recorded calls.
bool WaitForCalls(const std::function<bool(const std::vector<WriteDataCall>&)>& done,
                  std::chrono::milliseconds timeout = std::chrono::seconds(20));

}  // namespace channels_test
