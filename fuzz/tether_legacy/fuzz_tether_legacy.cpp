// Fuzzes what the legacy protocol reads from a device: a file header and its
// data (fed in pieces whose sizes come from the input) received into a
// scratch file, and a command reply.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "libtether/legacy/legacy_header.h"
#include "libtether/legacy/legacy_protocol.h"

namespace {

// Hands out the input in pieces of `piece` bytes, then reports that the data stopped.
class InputLink : public legacy::LegacyLink {
 public:
  InputLink(const uint8_t* data, size_t size, size_t piece) : m_data(data), m_size(size), m_piece(piece) {}
  int send(const uint8_t*, size_t n, int) override { return static_cast<int>(n); }
  int receiveSome(uint8_t* buffer, size_t n, int) override {
    const size_t take = std::min({n, m_piece, m_size - m_offset});
    std::memcpy(buffer, m_data + m_offset, take);
    m_offset += take;
    return static_cast<int>(take);
  }
  int receiveExact(uint8_t* buffer, size_t n, int timeoutMs) override {
    for (size_t got = 0; got < n;) {
      const int read = receiveSome(buffer + got, n - got, timeoutMs);
      if (read <= 0) return 0;
      got += static_cast<size_t>(read);
    }
    return static_cast<int>(n);
  }

 private:
  const uint8_t* m_data;
  size_t m_size;
  size_t m_piece;
  size_t m_offset = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const std::string scratch = "/tmp/fuzz_tether_legacy_" + std::to_string(getpid());
  const size_t piece = 1 + data[0] % 64;
  if (size > legacy::kHeaderSize) legacy::DecodeLegacyHeader(data + 1);
  InputLink link(data + 1, size - 1, piece);
  legacy::LegacyTimings timings;
  legacy::ReceiveFile(link, scratch, timings);
  InputLink replies(data + 1, size - 1, piece);
  std::string reply;
  legacy::SendCommand(replies, "x\r", reply, 1, 2, data[0] & 1 ? 2 : 1);
  unlink(scratch.c_str());
  return 0;
}
