// The platform's replies read with simdjson: one parser whose buffers are
// reused from one reply to the next, no allocation per node. Building JSON
// stays with cJSON (json_fields.h).
//
// Accepted as before: text after the first JSON value is ignored, a zero byte
// ends the reply, a UTF-8 byte order mark is skipped, control bytes between
// tokens count as blanks, control characters inside texts are kept, and
// malformed UTF-8 becomes U+FFFD as FromUtf8 decodes it. Key lookup is
// case-insensitive (ASCII), the first matching member wins.
//
// Not thread-safe: one ReplyJson per thread.
#pragma once

#include <simdjson.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace cloud {

using JsonElement = simdjson::dom::element;

class ReplyJson {
 public:
  // Parses the reply; false when it holds no well-formed object or array.
  // Elements handed out before stay valid until the next parse.
  bool parse(std::string_view bytes);
  JsonElement root() const { return m_root; }

 private:
  simdjson::dom::parser m_parser;
  std::string m_repaired;  // the reply rewritten as strict JSON, when needed
  JsonElement m_root;
};

// The member `key` of `object`, or false when `object` is not an object or
// has no such member.
bool FindMember(JsonElement object, std::string_view key, JsonElement& value);

// Finds every key of `keys` in one walk over the members of `object`; false
// when `object` is not an object or lacks one of them.
bool FindMembers(JsonElement object, const std::string_view* keys, JsonElement* values, size_t count);

template <size_t N>
bool FindMembers(JsonElement object, const std::array<std::string_view, N>& keys, std::array<JsonElement, N>& values) {
  return FindMembers(object, keys.data(), values.data(), N);
}

// Integer value of an item, as JsonInt: a string by the "atoi" rules, a
// number truncated, both clamped to the 32-bit range; 0 otherwise.
int32_t ReplyInt(JsonElement item);

// The UTF-8 bytes of a string item (up to a zero character); empty for every
// other item.
std::string_view ReplyString(JsonElement item);

// True for a number equal to 200, the only "code" a good reply carries.
bool IsCode200(JsonElement item);

}  // namespace cloud
