// Fuzzes what libtether reads from a device: the TCP frame stream (fed in
// pieces whose sizes come from the input), both package framings, the
// signature check and the payload decoders of "70" and "80".
#include <cstddef>
#include <cstdint>
#include <string>

#include "libtether/file_info.h"
#include "libtether/frame_reader.h"
#include "libtether/package.h"
#include "libtether/signature.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the piece size, so splits across frames are explored.
  const size_t piece = 1 + data[0] % 64;
  tether::FrameReader reader;
  tether::CPackage package;
  const tether::BufferDigest digest = tether::DefaultBufferDigest();
  for (size_t offset = 1; offset < size; offset += piece) {
    reader.feed(data + offset, std::min(piece, size - offset));
    for (;;) {
      const tether::FrameReader::Result result = reader.next(package);
      if (result == tether::FrameReader::Result::NeedMore || result == tether::FrameReader::Result::Oversized) break;
      if (result != tether::FrameReader::Result::Frame) continue;
      std::string payload = package.appData;
      tether::checkSignature(payload, digest);
      tether::_FileInfo info;
      info.decode(payload, 2);
      std::string source;
      std::string destination;
      tether::DecodeUploadPaths(payload, source, destination);
    }
  }
  tether::CPackage hid;
  hid.frameMode = tether::kFrameModeHid;
  hid.unpack(data, size);
  return 0;
}
