/*
 * Turns a byte stream into JSON objects and back. FrameDecoder keeps fed bytes, a read offset and
 * a broken flag between calls, so Feed and Next may interleave freely. Each Next reads one
 * big-endian length, counts the values in the frame's text before parsing it, and hands back one
 * object. ParseRequest then checks the request envelope, while EncodeFrame and WriteAll build and
 * send frames the other way. After one bad length the decoder stays broken for good.
 */
#include "platform/com/message_frame.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace platform::com {

FrameDecoder::FrameDecoder(uint32_t maxBytes, size_t maxValues)
    : m_maxBytes(std::min(maxBytes, kMaxMessageBytes)), m_maxValues(maxValues) {}

// The count comes from one scan that only tracks whether it is inside a string. For {"a":[1,2]}
// the "{", "[" and "," add three to the initial one, giving 4: the object, the array and two
// numbers. A backslash skips the escaped character, so \" does not end the string.
size_t CountJsonValues(const char* text, size_t length) {
  size_t values = 1;
  bool inString = false;
  for (size_t i = 0; i < length; ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{' || c == ',') {
      ++values;
    }
  }
  return values;
}

void FrameDecoder::Feed(const void* data, size_t size) {
  if (m_broken || size == 0) return;
  // Drop what was decoded before growing, so the buffer holds at most one
  // frame plus one read.
  if (m_offset > 0 && m_offset == m_buffer.size()) {
    m_buffer.clear();
    m_offset = 0;
  } else if (m_offset > (1u << 16)) {
    m_buffer.erase(m_buffer.begin(), m_buffer.begin() + static_cast<std::ptrdiff_t>(m_offset));
    m_offset = 0;
  }
  const char* bytes = static_cast<const char*>(data);
  m_buffer.insert(m_buffer.end(), bytes, bytes + size);
}

FrameDecoder::Status FrameDecoder::Next(JsonPtr* message, std::string* error) {
  if (m_broken) return Status::kOversized;
  if (pending() < 4) return Status::kNeedMore;
  const auto* head = reinterpret_cast<const unsigned char*>(m_buffer.data() + m_offset);
  uint32_t length = (uint32_t{head[0]} << 24) | (uint32_t{head[1]} << 16) | (uint32_t{head[2]} << 8) | head[3];
  // After a zero or over-limit length the next frame boundary is unknown. The decoder therefore
  // marks itself broken instead of guessing, and later calls return kOversized without a new error
  // text.
  if (length == 0 || length > m_maxBytes) {
    m_broken = true;
    *error = "message length " + std::to_string(length) + " outside 1.." + std::to_string(m_maxBytes);
    return Status::kOversized;
  }
  if (pending() - 4 < length) return Status::kNeedMore;
  const char* text = m_buffer.data() + m_offset + 4;
  // The offset moves on before the text is checked, so a malformed frame is skipped and the next
  // call starts at the following frame.
  m_offset += 4 + static_cast<size_t>(length);
  // The cheap count runs before cJSON allocates anything, which bounds the tree a large frame
  // could build.
  if (m_maxValues != SIZE_MAX && CountJsonValues(text, length) > m_maxValues) {
    *error = "message holds more than " + std::to_string(m_maxValues) + " values";
    return Status::kMalformed;
  }
  const char* end = nullptr;
  cJSON* parsed = cJSON_ParseWithLengthOpts(text, length, &end, false);
  if (parsed == nullptr) {
    *error = "message is not valid JSON";
    return Status::kMalformed;
  }
  // Only blanks may follow the object.
  while (end < text + length && (*end == ' ' || *end == '\n' || *end == '\r' || *end == '\t')) ++end;
  // This refuses arrays, scalars and non-blank trailing text such as {}{}. The tree is freed here
  // because ownership passes to *message only on success.
  if (!cJSON_IsObject(parsed) || end != text + length) {
    cJSON_Delete(parsed);
    *error = "message is not one JSON object";
    return Status::kMalformed;
  }
  message->reset(parsed);
  return Status::kMessage;
}

namespace {

// Only whole numbers within plus or minus 2^53-1 pass, the range where a double holds every
// integer exactly, so 1.5 or 1e300 are refused.
bool IsRequestId(const cJSON* id) {
  if (!cJSON_IsNumber(id)) return false;
  double v = id->valuedouble;
  return v >= -9007199254740991.0 && v <= 9007199254740991.0 && v == static_cast<double>(static_cast<int64_t>(v));
}

}  // namespace

// The checks run in a fixed order and report only the first problem. *id is set before them, so an
// error reply can still name a valid id when a later field is wrong.
bool ParseRequest(const cJSON* message, RequestView* request, const cJSON** id, std::string* problem) {
  const cJSON* type = cJSON_GetObjectItemCaseSensitive(message, "type");
  const cJSON* idItem = cJSON_GetObjectItemCaseSensitive(message, "id");
  const cJSON* method = cJSON_GetObjectItemCaseSensitive(message, "method");
  const cJSON* params = cJSON_GetObjectItemCaseSensitive(message, "params");
  *id = IsRequestId(idItem) ? idItem : nullptr;
  if (!cJSON_IsString(type) || std::strcmp(type->valuestring, "request") != 0) {
    *problem = "message type must be \"request\"";
  } else if (*id == nullptr) {
    *problem = "request needs an integer \"id\"";
  } else if (!cJSON_IsString(method) || method->valuestring[0] == 0 ||
             std::strlen(method->valuestring) > kMaxMethodChars) {
    *problem = "request needs a \"method\"";
  } else if (params != nullptr && !cJSON_IsObject(params)) {
    *problem = "\"params\" must be an object";
  } else {
    *request = RequestView{*id, method->valuestring, params};
    return true;
  }
  return false;
}

std::string EncodeFrame(const cJSON* message) {
  char* text = cJSON_PrintUnformatted(message);
  if (text == nullptr) return {};
  size_t length = std::strlen(text);
  std::string frame;
  if (length > 0 && length <= kMaxMessageBytes) {
    frame.resize(4 + length);
    frame[0] = static_cast<char>(length >> 24);
    frame[1] = static_cast<char>(length >> 16);
    frame[2] = static_cast<char>(length >> 8);
    frame[3] = static_cast<char>(length);
    std::memcpy(frame.data() + 4, text, length);
  }
  cJSON_free(text);
  return frame;
}

// The loop is needed because send may write fewer bytes than asked. MSG_NOSIGNAL makes a closed
// peer an error return; with dontWait a full buffer (EAGAIN) also ends the loop as a failure.
bool WriteAll(int fd, const std::string& bytes, bool dontWait) {
  size_t done = 0;
  const int flags = MSG_NOSIGNAL | (dontWait ? MSG_DONTWAIT : 0);
  while (done < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, flags);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace platform::com
