/*
 * Exercises MessageLink's splitting of a buffer into CPackage pieces, the signature block that
 * wraps request payloads, CXSemaphorePool's id bookkeeping, and the fixed-size file-info and
 * upload-path blocks. Each MessageLink here is built with a factory that returns an empty
 * transport, so these tests call only packing and pool methods. Cut is the shared helper: it packs
 * a run of 'm' bytes and returns the piece sizes in the order of out.ids.
 */
#include "libtether/message_link.h"

#include <gtest/gtest.h>

#include <thread>

#include "libtether/file_info.h"

namespace tether {
namespace {

// Sizes are read through out.ids rather than by iterating over packages, so the result also checks
// that ids lists each piece in order.
std::vector<size_t> Cut(MessageLink& link, size_t size, MessagePackages& out) {
  const std::string data(size, 'm');
  EXPECT_EQ(link.make_Package(PACKAGE_TYPE_DATA_NOACK, data.data(), data.size(), out), 0);
  std::vector<size_t> sizes;
  for (uint32_t id : out.ids) sizes.push_back(out.packages.at(id).appData.size());
  return sizes;
}

TEST(MakePackage, CutsIntoChunksWithOwnIdsAndSessions) {
  MessageLink link([] { return std::shared_ptr<ByteTransport>(); });
  // Expected TCP piece sizes are at most 4096 bytes each. Where a lone byte would be left after
  // full pieces, the last full piece gives one up, so 4097 is 4095 + 2 and 8193 is 4096 + 4095 +
  // 2. 10000 leaves 1808 and needs no shift, and zero bytes give no piece.
  const std::vector<std::pair<size_t, std::vector<size_t>>> cases = {
      {0, {}},
      {1, {1}},
      {2, {2}},
      {4096, {4096}},
      {4097, {4095, 2}},
      {8193, {4096, 4095, 2}},
      {10000, {4096, 4096, 1808}},
  };
  for (const auto& [size, expected] : cases) {
    MessagePackages message;
    EXPECT_EQ(Cut(link, size, message), expected) << size;
  }
  MessagePackages message;
  Cut(link, 10000, message);
  ASSERT_EQ(message.ids.size(), 3u);
  // Session ids are consecutive from whatever the link gives the first piece, while package ids
  // start at 0 again for this message after the earlier calls.
  const uint32_t first = message.packages.at(0).sessionId;
  for (uint32_t id = 0; id < 3; ++id) {
    EXPECT_EQ(message.ids[id], id);
    EXPECT_EQ(message.packages.at(id).packageId, id);
    EXPECT_EQ(message.packages.at(id).sessionId, first + id);
    EXPECT_EQ(message.packages.at(id).frameMode, kFrameModeTcp);
  }
  // A null buffer with a nonzero size is refused with -1.
  EXPECT_EQ(link.make_Package(PACKAGE_TYPE_DATA, nullptr, 5, message), -1);
}

TEST(MakePackage, HidFramingCutsToTheReportLength) {
  LinkOptions options;
  options.frameMode = kFrameModeHid;
  // A 65-byte report holds 1 report-id byte, a 16-byte header, 46 data bytes and a 2-byte
  // checksum, so 100 bytes split as 46 + 46 + 8.
  options.reportLength = 65;
  MessageLink link([] { return std::shared_ptr<ByteTransport>(); }, options);
  MessagePackages message;
  EXPECT_EQ(Cut(link, 100, message), (std::vector<size_t>{46, 46, 8}));
  std::vector<uint8_t> frame;
  EXPECT_EQ(message.packages.at(0).pack(frame), 65);
  // Receivers place HID data at packageId x 46: no piece is shortened.
  EXPECT_EQ(Cut(link, 47, message), (std::vector<size_t>{46, 1}));
  // A request filling its last report exactly ends with an empty package.
  const std::string data(92, 'x');
  // With the last argument true, a 92-byte request, exactly two reports of 46, gets a third, empty
  // piece. 91 bytes fill two pieces with nothing extra.
  ASSERT_EQ(link.make_Package(PACKAGE_TYPE_REQUEST, data.data(), data.size(), message, true), 0);
  ASSERT_EQ(message.ids.size(), 3u);
  EXPECT_EQ(message.packages.at(2).appData.size(), 0u);
  ASSERT_EQ(link.make_Package(PACKAGE_TYPE_REQUEST, data.data(), 91, message, true), 0);
  EXPECT_EQ(message.ids.size(), 2u);
}

TEST(Signature, SameCommTypeInTheSameSecondSignsAlike) {
  const BufferDigest digest = DefaultBufferDigest();
  // Both payloads start with comm type 60 and share a signing time, so their 41-byte blocks match
  // even though the rest of each payload differs.
  const std::string a = makeSignature("60abc", "2026-12-12 08:15:00", digest);
  const std::string b = makeSignature("60something else", "2026-12-12 08:15:00", digest);
  // 41 block bytes (16 digest bytes, the 6-character version tag and the 19-character time) plus
  // the 5 payload bytes.
  ASSERT_EQ(a.size(), 41u + 5u);
  EXPECT_EQ(a.substr(0, 41), b.substr(0, 41));
  EXPECT_EQ(a.substr(16, 25), "V1.0.12026-12-12 08:15:00");
  // Changing the comm type, or the time by one second, changes the 16 digest bytes.
  EXPECT_NE(a.substr(0, 16), makeSignature("70", "2026-12-12 08:15:00", digest).substr(0, 16));
  EXPECT_NE(a.substr(0, 16), makeSignature("60abc", "2026-12-12 08:15:01", digest).substr(0, 16));

  std::string received = a;
  // On success, checkSignature strips the block in place, leaving only the payload.
  ASSERT_EQ(checkSignature(received, digest), 0);
  EXPECT_EQ(received, "60abc");
  std::string tampered = a;
  // Flipping a digest bit, changing the first payload byte (the comm type) or cutting the input
  // below 41 bytes all fail with -1.
  tampered[3] ^= 0x40;
  EXPECT_EQ(checkSignature(tampered, digest), -1);
  std::string otherType = a;
  otherType[41] = '7';
  EXPECT_EQ(checkSignature(otherType, digest), -1);
  std::string shortOne = a.substr(0, 40);
  EXPECT_EQ(checkSignature(shortOne, digest), -1);
  // A block with no payload behind it still verifies (the comm type is empty).
  std::string bare = makeSignature("", "2026-12-12 08:15:00", digest);
  EXPECT_EQ(checkSignature(bare, digest), 0);
}

TEST(SemaphorePool, CapacityDuplicatesReleasesAndWaits) {
  // The pool has room for 64 ids. Codes tested: -2 when the pool is full, the id is unknown or a
  // wait times out, -5 for a duplicate, and -3 for a release beyond the count of 1.
  CXSemaphorePool pool(64);
  for (uint32_t id = 0; id < 64; ++id) ASSERT_EQ(pool.apply(id), 0);
  EXPECT_EQ(pool.apply(64), -2);
  pool.remove(63);
  EXPECT_EQ(pool.apply(0), -5);
  EXPECT_EQ(pool.release(500), -2);
  EXPECT_EQ(pool.release(5), 0);
  EXPECT_EQ(pool.release(5), -3);  // maximum count 1
  // The wait on 5 takes the pending release, and the wait on 6 times out with -2. A size of 61
  // after 64 applies, one remove and these two waits shows that each wait drops its id whether or
  // not it was released.
  EXPECT_EQ(pool.wait(5, std::chrono::milliseconds(10)), 0);
  EXPECT_EQ(pool.wait(6, std::chrono::milliseconds(10)), -2);
  EXPECT_EQ(pool.size(), 61u);

  // releaseAll after 50 ms must wake the waiter on id 7 long before its 5 s timeout.
  std::thread releaser([&pool] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    pool.releaseAll();
  });
  EXPECT_EQ(pool.wait(7, std::chrono::milliseconds(5000)), 0);
  releaser.join();
}

TEST(FileInfo, BlockLayoutAndBoundedDecoding) {
  _FileInfo info;
  info.fileSize = 1234;
  info.lOffset = 5;
  info.filePath = std::string(300, 'p');  // cut to 255
  info.fileMd5 = "0123456789abcdef0123456789abcdef";
  // Layout: fileSize and lOffset as little-endian 32-bit words in bytes 0 to 7, then a 256-byte
  // NUL-terminated path from byte 8 (so 300 characters are cut to 255), the 32-character MD5 text
  // at 264, and 4 zero bytes up to 300.
  const std::string block = info.encode();
  ASSERT_EQ(block.size(), 300u);
  EXPECT_EQ(block.substr(0, 8), std::string("\xd2\x04\0\0\x05\0\0\0", 8));
  EXPECT_EQ(block[8 + 255], '\0');
  EXPECT_EQ(block.substr(264, 32), info.fileMd5);
  EXPECT_EQ(block.substr(296), std::string(4, '\0'));

  _FileInfo back;
  // decode skips the given 2-byte prefix. With the block cut to 263 bytes the path field is
  // incomplete and decoding fails. At 264 bytes it succeeds, and the absent MD5 decodes as empty.
  ASSERT_TRUE(back.decode("70" + block, 2));
  EXPECT_EQ(back.fileSize, 1234u);
  EXPECT_EQ(back.filePath, std::string(255, 'p'));
  EXPECT_EQ(back.fileMd5, info.fileMd5);
  EXPECT_FALSE(back.decode("70" + block.substr(0, 263), 2));
  ASSERT_TRUE(back.decode("70" + block.substr(0, 264), 2));
  EXPECT_EQ(back.fileMd5, "");

  std::string source;
  std::string destination;
  // 2 prefix bytes and 512 bytes of path fields make 514. 258 bytes are refused, while 260 bytes,
  // which end right after /c without its terminator, already yield the destination.
  const std::string upload = "80" + EncodeUploadPaths("/a/b", "/c");
  ASSERT_EQ(upload.size(), 514u);
  ASSERT_TRUE(DecodeUploadPaths(upload, source, destination));
  EXPECT_EQ(source, "/a/b");
  EXPECT_EQ(destination, "/c");
  EXPECT_FALSE(DecodeUploadPaths(upload.substr(0, 258), source, destination));
  ASSERT_TRUE(DecodeUploadPaths(upload.substr(0, 260), source, destination));
  EXPECT_EQ(destination, "/c");
}

}  // namespace
}  // namespace tether
