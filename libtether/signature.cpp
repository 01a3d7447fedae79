/*
 * Builds and checks the 41-byte block in front of a signed payload: a 16-byte digest, the 6-byte
 * version and the 19-byte signing time. The digest covers the time, the version, the payload's
 * first two bytes and a fixed salt, joined in sorted byte order. makeSignature and checkSignature
 * therefore agree as long as both take the same fields from the same offsets.
 */
#include "libtether/signature.h"

#include <cstring>
#include <ctime>
#include <set>

#include "libtether/log.h"
#include "libtether/std_md5.h"

namespace tether {

namespace {

constexpr uint8_t kSalt[16] = {0x3F, 0x9A, 0x52, 0xE7, 0x0C, 0x6B, 0xD1, 0x48,
                               0xB3, 0x27, 0x7E, 0x95, 0x1D, 0xC0, 0x66, 0xA4};

// Byte strings ordered as unsigned bytes, a prefix before its extensions.
struct UnsignedLess {
  bool operator()(const std::string& a, const std::string& b) const {
    const int c = memcmp(a.data(), b.data(), std::min(a.size(), b.size()));
    return c != 0 ? c < 0 : a.size() < b.size();
  }
};

int SigningDigest(const std::string& time, const std::string& version, const std::string& commType,
                  const BufferDigest& digest, uint8_t out[16]) {
  // The set sorts the parts as unsigned bytes and keeps only one of any equal parts. For example,
  // a time starting with a digit (0x30-0x39) comes before the version starting with 'V' (0x56),
  // whatever the argument order.
  std::set<std::string, UnsignedLess> parts{time, version, commType,
                                            std::string(reinterpret_cast<const char*>(kSalt), sizeof kSalt)};
  std::string joined;
  for (const std::string& part : parts) joined += part;
  return digest(joined.data(), joined.size(), out);
}

}  // namespace

std::string SigningTimeNow() {
  const time_t now = time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%d %I:%M:%S", &local);
  return text;
}

std::string makeSignature(const std::string& payload, const std::string& timeText, const BufferDigest& digest) {
  const std::string time = timeText.substr(0, 19);
  uint8_t d[16];
  if (SigningDigest(time, kSignatureVersion, payload.substr(0, 2), digest, d) != 0) return {};
  std::string signed_(reinterpret_cast<const char*>(d), sizeof d);
  signed_ += kSignatureVersion;
  signed_ += time;
  // Pads with spaces up to 41 bytes when the time text is shorter than 19 characters.
  signed_.resize(kSignatureSize, ' ');
  return signed_ + payload;
}

int checkSignature(std::string& payload, const BufferDigest& digest) {
  if (payload.size() < kSignatureSize) {
    TETHER_LOG_ERROR("md5 no equal.");
    return -1;
  }
  uint8_t d[16];
  // The offsets follow makeSignature's layout: version at 16-21, time at 22-40, and the payload's
  // first two bytes at 41-42.
  if (SigningDigest(payload.substr(22, 19), payload.substr(16, 6), payload.substr(41, 2), digest, d) != 0 ||
      memcmp(d, payload.data(), sizeof d) != 0) {
    TETHER_LOG_ERROR("md5 no equal.");
    return -1;
  }
  payload.erase(0, kSignatureSize);
  return 0;
}

BufferDigest DefaultBufferDigest() {
  return [](const void* data, size_t size, uint8_t out[16]) { return stdMd5().digest(data, size, out); };
}

}  // namespace tether
