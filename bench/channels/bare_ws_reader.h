// The benchmark's floor: a bare Beast client that reads the value stream
// without any of the channels' work.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace bench_channels {

struct StreamFigures {
  int64_t messages = 0;
  int64_t firstNs = 0;            // steady clock at the first message
  int64_t lastNs = 0;             // steady clock at the last message
  std::vector<int64_t> delaysNs;  // receive time minus the stamp in the message
};

// Connects to the ws:// `url`, subscribes with {"markId":2}, calls `ready`
// (which starts the stream), then reads `count` messages. Blocks.
StreamFigures ReadStream(const std::string& url, int64_t count, const std::function<void()>& ready);

// The first stamp ("value":"<ns>") in a value push; 0 when none.
int64_t FirstStamp(const std::string& message);

int64_t SteadyNs();

}  // namespace bench_channels
