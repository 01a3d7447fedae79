#include "cloud/reply_json.h"

#include <cstring>
#include <limits>

#include "cbl/utf8.h"
#include "cloud/json_fields.h"

namespace cloud {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// A zero byte ends the reply; a leading byte order mark is not part of it.
std::string_view Trimmed(std::string_view bytes) {
  bytes = bytes.substr(0, bytes.find('\0'));
  if (bytes.substr(0, kByteOrderMark.size()) == kByteOrderMark) bytes.remove_prefix(kByteOrderMark.size());
  return bytes;
}

void AppendEscapedControl(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\u00";
  out += kHex[c >> 4];
  out += kHex[c & 0x0F];
}

// Copies the first object or array of `bytes` as strict JSON: control bytes
// between tokens become blanks, control characters inside texts become
// escapes, malformed UTF-8 inside texts becomes U+FFFD, and whatever follows
// the value is left out. Only taken when the reply as it stands did not
// parse, so well-formed replies never pay for it.
void RewriteFirstValue(std::string_view bytes, std::string& out) {
  out.clear();
  int depth = 0;
  bool inText = false;
  for (size_t i = 0; i < bytes.size();) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (inText) {
      if (c == '\\' && i + 1 < bytes.size() && static_cast<unsigned char>(bytes[i + 1]) < 0x80) {
        out.append(bytes.substr(i, 2));
        i += 2;
      } else if (c < 0x20) {
        AppendEscapedControl(out, c);
        ++i;
      } else if (c < 0x80) {
        inText = c != '"';
        out += static_cast<char>(c);
        ++i;
      } else {
        cbl::AppendUtf8(out, cbl::DecodeUtf8(bytes, i));
      }
      continue;
    }
    ++i;
    if (c <= 0x20) {
      out += ' ';
      continue;
    }
    out += static_cast<char>(c);
    if (c == '"') {
      inText = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if ((c == '}' || c == ']') && --depth <= 0) {
      return;
    }
  }
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (std::memcmp(a.data(), b.data(), a.size()) == 0) return true;  // the usual case: the platform's own spelling
  for (size_t i = 0; i < a.size(); ++i) {
    auto x = static_cast<unsigned char>(a[i]);
    auto y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

}  // namespace

bool ReplyJson::parse(std::string_view bytes) {
  bytes = Trimmed(bytes);
  if (m_parser.parse(bytes.data(), bytes.size()).get(m_root) == simdjson::SUCCESS) return true;
  RewriteFirstValue(bytes, m_repaired);
  return m_parser.parse(m_repaired).get(m_root) == simdjson::SUCCESS;
}

bool FindMember(JsonElement object, std::string_view key, JsonElement& value) {
  return FindMembers(object, &key, &value, 1);
}

bool FindMembers(JsonElement object, const std::string_view* keys, JsonElement* values, size_t count) {
  simdjson::dom::object members;
  if (object.get_object().get(members) != simdjson::SUCCESS) return false;
  uint64_t found = 0;  // bit k: keys[k] found
  size_t missing = count;
  const auto end = members.end();
  for (auto member = members.begin(); member != end; ++member) {
    const std::string_view name = member.key();
    for (size_t k = 0; k < count && k < 64; ++k) {
      if ((found >> k & 1) == 0 && EqualsIgnoringCase(name, keys[k])) {
        values[k] = member.value();
        found |= uint64_t{1} << k;
        if (--missing == 0) return true;
        break;
      }
    }
  }
  return missing == 0;
}

int32_t ReplyInt(JsonElement item) {
  std::string_view text;
  if (item.get_string().get(text) == simdjson::SUCCESS) return AtoiClamped(text.substr(0, text.find('\0')));
  double number = 0;
  if (!item.is_number() || item.get_double().get(number) != simdjson::SUCCESS) return 0;
  if (number >= std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (number <= std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(number);
}

std::string_view ReplyString(JsonElement item) {
  std::string_view text;
  if (item.get_string().get(text) != simdjson::SUCCESS) return {};
  return text.substr(0, text.find('\0'));
}

bool IsCode200(JsonElement item) {
  double number = 0;
  return item.is_number() && item.get_double().get(number) == simdjson::SUCCESS && number == 200;
}

}  // namespace cloud
