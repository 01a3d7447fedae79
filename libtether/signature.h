// The 41-byte signature block in front of every TCP request payload:
// MD5 (16 raw bytes) of the ordered set {time, version, comm type, salt},
// the version text "V1.0.1" and the signing time "%Y-%m-%d %I:%M:%S".
// Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace tether {

constexpr size_t kSignatureSize = 41;
inline constexpr char kSignatureVersion[] = "V1.0.1";

// Digest of a buffer: 16 raw bytes; 0 on success.
using BufferDigest = std::function<int(const void* data, size_t size, uint8_t digest[16])>;

// Local time now as "%Y-%m-%d %I:%M:%S" (19 characters).
std::string SigningTimeNow();

// The signed payload: digest, version, time, then `payload`. Empty on a digest failure.
std::string makeSignature(const std::string& payload, const std::string& timeText, const BufferDigest& digest);

// Verifies and strips the block: 0, or -1 (too short, or the digest differs;
// logs "md5 no equal."). Neither the version nor the time's age is checked.
int checkSignature(std::string& payload, const BufferDigest& digest);

// stdMd5 as a BufferDigest.
BufferDigest DefaultBufferDigest();

}  // namespace tether
