/*
 * Checks CPackage framing in both modes, the CRC-16 that HID frames carry, and FrameReader's
 * reassembly of a TCP byte stream. Make fills the fields that pack reads. Tests pack into a byte
 * vector and then unpack it or feed it to a FrameReader, so both directions are held to the same
 * layout. A TCP frame is a 16-byte little-endian header starting with 'TP', followed by the data.
 * A HID frame is one zero-padded report that starts with report id 0 and 'UH' and carries a
 * checksum.
 */
#include "libtether/package.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libtether/crc16.h"
#include "libtether/frame_reader.h"

namespace tether {
namespace {

// reportLength matters only for HID; TCP callers leave it 0.
CPackage Make(uint16_t type, uint32_t sessionId, uint32_t packageId, std::string data, int mode = kFrameModeTcp,
              int reportLength = 0) {
  CPackage package;
  package.packageType = type;
  package.sessionId = sessionId;
  package.packageId = packageId;
  package.appData = std::move(data);
  package.frameMode = mode;
  package.reportLength = reportLength;
  return package;
}

TEST(Crc16Xmodem, CheckValueOfTheNineDigits) {
  const std::string digits = "123456789";
  // 0x31C3 is the well-known XMODEM check value for these nine digits. An empty input yields the
  // initial value, 0.
  EXPECT_EQ(Crc16Xmodem(reinterpret_cast<const uint8_t*>(digits.data()), digits.size()), 0x31C3);
  EXPECT_EQ(Crc16Xmodem(nullptr, 0), 0);
}

TEST(PackageCodec, TcpFrameLayoutIsLittleEndianBehindTP) {
  std::vector<uint8_t> frame;
  // Header order: 'TP', sessionId, the 2-byte type, packageId, then the 4-byte data length, each
  // little-endian, followed by the data: 16 + 2 = 18 bytes.
  ASSERT_EQ(Make(PACKAGE_TYPE_RESPONSE, 0x04030201, 0x0C0B0A09, "ab").pack(frame), 18);
  const std::vector<uint8_t> expected = {'T', 'P', 1, 2, 3, 4, 0x03, 0x90, 9, 10, 11, 12, 2, 0, 0, 0, 'a', 'b'};
  EXPECT_EQ(frame, expected);
}

TEST(PackageCodec, HidFrameIsOneZeroPaddedReportWithChecksum) {
  // A 65-byte output report carries 46 bytes of data and every frame is 65 bytes.
  std::vector<uint8_t> frame;
  // 65 = 1 report-id byte + a 16-byte header starting with 'UH' + 46 data bytes + 2 checksum
  // bytes. The CRC covers the header and data from byte 1 and is stored low byte first.
  ASSERT_EQ(Make(PACKAGE_TYPE_DATA, 7, 1, std::string(46, 'x'), kFrameModeHid, 65).pack(frame), 65);
  EXPECT_EQ(frame[0], 0);
  EXPECT_EQ(frame[1], 'U');
  EXPECT_EQ(frame[2], 'H');
  const uint16_t crc = Crc16Xmodem(frame.data() + 1, 16 + 46);
  EXPECT_EQ(frame[63], crc & 0xFF);
  EXPECT_EQ(frame[64], crc >> 8);
  // 47 bytes do not fit one report, so pack refuses with -1 instead of splitting.
  EXPECT_EQ(Make(PACKAGE_TYPE_DATA, 7, 1, std::string(47, 'x'), kFrameModeHid, 65).pack(frame), -1);
  // Shorter data still yields a full 65-byte report, zero-padded to the end.
  ASSERT_EQ(Make(PACKAGE_TYPE_DATA, 7, 1, "short", kFrameModeHid, 65).pack(frame), 65);
  EXPECT_EQ(frame.back(), 0);
}

TEST(PackageCodec, RoundTripsEveryTypeAndSizeInBothFramings) {
  const uint16_t types[] = {PACKAGE_TYPE_REQUEST, PACKAGE_TYPE_REQUEST_NOREPLY, PACKAGE_TYP_ACK, PACKAGE_TYPE_RESPONSE,
                            PACKAGE_TYPE_DATA,    PACKAGE_TYPE_DATA_NOACK};
  for (int mode : {kFrameModeTcp, kFrameModeHid}) {
    // 0 and 4096 cover the empty frame and a full TCP piece. 46 is the largest HID payload, so HID
    // skips 4096.
    for (size_t size : {size_t{0}, size_t{1}, size_t{2}, size_t{46}, size_t{4096}}) {
      if (mode == kFrameModeHid && size > 46) continue;
      for (uint16_t type : types) {
        std::string data;
        // i * 7 gives varied byte values, zero included, so a codec that stopped at a NUL would
        // fail.
        for (size_t i = 0; i < size; ++i) data.push_back(static_cast<char>(i * 7));
        // Session ids near 0xFFFFFFFF put nonzero data in every byte of the field.
        const CPackage sent = Make(type, 0xFFFFFFF0u + static_cast<uint32_t>(size), 3, data, mode, 65);
        std::vector<uint8_t> frame;
        ASSERT_GT(sent.pack(frame), 0);
        CPackage received;
        // unpack picks the layout from frameMode, so the receiver must be set to the sender's mode
        // first.
        received.frameMode = mode;
        ASSERT_EQ(received.unpack(frame.data(), frame.size()), 0) << "mode " << mode << " size " << size;
        EXPECT_EQ(received.packageType, type);
        EXPECT_EQ(received.sessionId, sent.sessionId);
        EXPECT_EQ(received.packageId, 3u);
        EXPECT_EQ(received.appData, data);
      }
    }
  }
}

TEST(PackageCodec, UnpackRefusesBrokenFramesWithTheirCodes) {
  std::vector<uint8_t> tcp;
  Make(PACKAGE_TYPE_REQUEST, 1, 0, "60abc").pack(tcp);
  std::vector<uint8_t> hid;
  Make(PACKAGE_TYPE_REQUEST, 1, 0, "60abc", kFrameModeHid, 65).pack(hid);
  struct Case {
    const char* name;
    int mode;
    std::vector<uint8_t> bytes;
    size_t size;
    int expected;
  };
  std::vector<Case> cases;
  // Codes checked: -2 for fewer bytes than a header, -6 for a length field beyond the bytes given,
  // -4 for wrong TCP magic, -3 for a nonzero HID report id, -5 for a checksum mismatch, and -1 for
  // a null buffer.
  cases.push_back({"tcp header cut", kFrameModeTcp, tcp, 15, -2});
  cases.push_back({"tcp body cut", kFrameModeTcp, tcp, tcp.size() - 1, -6});
  auto badMagic = tcp;
  badMagic[1] = 'X';
  cases.push_back({"tcp magic", kFrameModeTcp, badMagic, badMagic.size(), -4});
  auto badReport = hid;
  badReport[0] = 1;
  cases.push_back({"hid report id", kFrameModeHid, badReport, badReport.size(), -3});
  auto badCrc = hid;
  // Byte 20 lies in the checksummed data after the 17 bytes of report id and header, so only the
  // CRC check can catch it.
  badCrc[20] ^= 0x01;
  cases.push_back({"hid checksum", kFrameModeHid, badCrc, badCrc.size(), -5});
  cases.push_back({"hid header cut", kFrameModeHid, hid, 18, -2});
  auto hugeLength = tcp;
  // Byte 15 is the top byte of the little-endian length at bytes 12 to 15, so the length becomes
  // far larger than the frame.
  hugeLength[15] = 0xFF;
  cases.push_back({"length past the bytes", kFrameModeTcp, hugeLength, hugeLength.size(), -6});
  for (const Case& c : cases) {
    CPackage package;
    package.frameMode = c.mode;
    EXPECT_EQ(package.unpack(c.bytes.data(), c.size), c.expected) << c.name;
  }
  CPackage package;
  EXPECT_EQ(package.unpack(nullptr, 20), -1);
}

TEST(PackageCodec, SeventeenByteFrameWithOneByteOfDataIsAccepted) {
  std::vector<uint8_t> frame;
  // 16-byte header plus one data byte.
  ASSERT_EQ(Make(PACKAGE_TYPE_DATA_NOACK, 5, 0, "z").pack(frame), 17);
  CPackage package;
  ASSERT_EQ(package.unpack(frame.data(), frame.size()), 0);
  EXPECT_EQ(package.appData, "z");
}

// A stream of frames of every interesting size, fed split in two at every
// byte position, gives the same packages in the same order.
TEST(FrameReaderTest, SplitAtEveryByteGivesTheSameFrames) {
  // A request, an empty frame, a 1-byte frame, a full 4096-byte piece and a response, each with
  // its own session id so that order can be checked.
  std::vector<CPackage> sent = {Make(PACKAGE_TYPE_REQUEST, 1, 0, "60abc"), Make(PACKAGE_TYPE_DATA_NOACK, 2, 0, ""),
                                Make(PACKAGE_TYPE_DATA_NOACK, 3, 0, "q"),
                                Make(PACKAGE_TYPE_DATA_NOACK, 4, 1, std::string(4096, 'd')),
                                Make(PACKAGE_TYPE_RESPONSE, 5, 0, "71ok")};
  std::vector<uint8_t> stream;
  for (const CPackage& package : sent) {
    std::vector<uint8_t> frame;
    package.pack(frame);
    stream.insert(stream.end(), frame.begin(), frame.end());
  }
  // cut runs from 0 to stream.size() inclusive, so an empty first or second feed is tried too, and
  // every header and body boundary gets split.
  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    FrameReader reader;
    std::vector<CPackage> got;
    CPackage package;
    // Pulls frames until NeedMore. Any other result fails the test, so a split must never produce
    // UnknownData or Oversized.
    auto drain = [&] {
      for (;;) {
        const FrameReader::Result result = reader.next(package);
        if (result == FrameReader::Result::NeedMore) return;
        ASSERT_EQ(result, FrameReader::Result::Frame);
        got.push_back(package);
      }
    };
    reader.feed(stream.data(), cut);
    drain();
    reader.feed(stream.data() + cut, stream.size() - cut);
    drain();
    ASSERT_EQ(got.size(), sent.size()) << "cut at " << cut;
    for (size_t i = 0; i < sent.size(); ++i) {
      EXPECT_EQ(got[i].sessionId, sent[i].sessionId);
      EXPECT_EQ(got[i].appData, sent[i].appData);
    }
  }
}

TEST(FrameReaderTest, ByteAtATimeAndBadFrames) {
  std::vector<uint8_t> stream;
  std::vector<uint8_t> frame;
  Make(PACKAGE_TYPE_RESPONSE, 9, 0, "60ok").pack(frame);
  // The bad magic makes the byte-at-a-time reader report UnknownData once for this 20-byte frame,
  // then resync and deliver the next frame.
  frame[0] = 'X';  // wrong magic: one frame dropped, the stream goes on
  stream.insert(stream.end(), frame.begin(), frame.end());
  Make(PACKAGE_TYPE_RESPONSE, 10, 0, "60ok").pack(frame);
  stream.insert(stream.end(), frame.begin(), frame.end());
  FrameReader reader;
  std::vector<FrameReader::Result> results;
  CPackage package;
  for (uint8_t byte : stream) {
    reader.feed(&byte, 1);
    // Drains after every single byte, so results holds each outcome in the order the reader gives
    // it.
    for (FrameReader::Result r; (r = reader.next(package)) != FrameReader::Result::NeedMore;) results.push_back(r);
  }
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0], FrameReader::Result::UnknownData);
  EXPECT_EQ(results[1], FrameReader::Result::Frame);
  EXPECT_EQ(package.sessionId, 10u);

  // A header announcing 5000 bytes: nothing of its body is read as frames.
  Make(PACKAGE_TYPE_RESPONSE, 11, 0, "x").pack(frame);
  // Bytes 12 and 13 are the low bytes of the little-endian length, which the header now gives as
  // 5000.
  frame[12] = 0x88;
  frame[13] = 0x13;
  reader.feed(frame.data(), frame.size());
  EXPECT_EQ(reader.next(package), FrameReader::Result::Oversized);
  Make(PACKAGE_TYPE_RESPONSE, 12, 0, "60ok").pack(frame);
  reader.feed(frame.data(), frame.size());
  // The next valid frame falls within the 5000 announced bytes, so it is still swallowed as part
  // of the oversized body.
  EXPECT_EQ(reader.next(package), FrameReader::Result::Oversized);
}

}  // namespace
}  // namespace tether
