// Framing of the messages on a local activation connection: each message is
// a 4-byte unsigned big-endian length N (1 <= N <= kMaxMessageBytes)
// followed by N bytes of UTF-8 JSON text holding one object.
#pragma once

#include <cjson/cJSON.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace platform::com {

inline constexpr uint32_t kMaxMessageBytes = 16u << 20;
// What a server accepts from a client unless configured otherwise: requests
// are small, replies and events may use the whole kMaxMessageBytes.
inline constexpr uint32_t kDefaultMaxRequestBytes = 1u << 20;
// Most JSON values one request may hold. A parsed value costs about 64
// bytes, so a 1 MiB frame of "[0,0,..." (half a million values) would take
// 32 MiB; the budget keeps a request's tree near 16 MiB whatever the frame
// limit, and still lets a request name 200,000 handles.
inline constexpr size_t kDefaultMaxJsonValues = 1u << 18;

// Owns a cJSON tree.
struct JsonDeleter {
  void operator()(cJSON* json) const { cJSON_Delete(json); }
};
using JsonPtr = std::unique_ptr<cJSON, JsonDeleter>;

// Splits a byte stream into messages. Not thread-safe.
class FrameDecoder {
 public:
  // Frames longer than `maxBytes` (at most kMaxMessageBytes) are kOversized;
  // texts with more than `maxValues` JSON values are kMalformed, refused
  // before they are parsed.
  explicit FrameDecoder(uint32_t maxBytes = kMaxMessageBytes, size_t maxValues = SIZE_MAX);

  enum class Status {
    kNeedMore,   // no whole frame buffered yet
    kMessage,    // *message holds the next message
    kMalformed,  // a whole frame whose text is not a JSON object: skipped, decoding goes on
    kOversized,  // a length of 0 or above the limit: the stream cannot be resynchronised
  };

  void Feed(const void* data, size_t size);
  // The next result; after kOversized every call returns kOversized.
  Status Next(JsonPtr* message, std::string* error);
  // Bytes received but not yet decoded (a partial frame at end of stream
  // means the message was truncated).
  size_t pending() const { return m_buffer.size() - m_offset; }

 private:
  uint32_t m_maxBytes;
  size_t m_maxValues;
  std::vector<char> m_buffer;
  size_t m_offset = 0;
  bool m_broken = false;
};

// An upper bound of the number of values cJSON makes of `text`: every value
// but the first follows a "[", "{" or "," outside a string.
size_t CountJsonValues(const char* text, size_t length);

// A request message: {"type":"request","id":<integer>,"method":<text>,
// "params":<object>?}. The pointers borrow from the message.
struct RequestView {
  const cJSON* id;      // an integral number a double holds exactly
  const char* method;   // 1 to kMaxMethodChars characters
  const cJSON* params;  // an object, or nullptr when absent
};
inline constexpr size_t kMaxMethodChars = 64;

// Checks a message's envelope. False with *problem set otherwise; *id then
// holds the message's id when it was a valid one (so an error can name it).
bool ParseRequest(const cJSON* message, RequestView* request, const cJSON** id, std::string* problem);

// The frame for a message: length prefix and unformatted JSON text. Empty
// when the text would exceed the limit.
std::string EncodeFrame(const cJSON* message);

// Writes all of `bytes` to a blocking socket, retrying on EINTR and short
// writes; false on error (including a send time-out). Never raises SIGPIPE.
// With `dontWait` nothing blocks: false as soon as the socket's buffer is
// full (possibly after part of the bytes went out).
bool WriteAll(int fd, const std::string& bytes, bool dontWait = false);

}  // namespace platform::com
