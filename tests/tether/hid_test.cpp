// libtether over HID on the in-memory device: report codes of CHid, the
// receiver's retransmission bookkeeping, and two CHidCommOpNew (host and
// device) exchanging commands and files over lossy, reordering report queues.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#include "libtether/hidcomm/hid_comm_op_new.h"
#include "libtether/hidcomm/memory_hid.h"
#include "libtether/hidcomm/report_descriptor.h"
#include "tests/support/temp_dir.h"
#include "tests/tether/device_fixture.h"

using namespace tether;
using namespace hidcomm;

namespace {

// Both ends of every MemoryHidBackend in this file use these ids, and CHid::open matches on them.
constexpr uint16_t kVid = 0x1a86;
constexpr uint16_t kPid = 0xe010;

// Waits are shortened so failing cases end quickly. completionWaitMs of 200 is the unit that the
// give-up test multiplies by 4 and 5.
HidCommTimings ShortTimings() {
  HidCommTimings timings;
  timings.channel.readTimeoutMs = 50;
  timings.channel.completionWaitMs = 200;
  timings.startTimeoutMs = 2000;
  timings.finishTimeoutMs = 2000;
  timings.uploadRequestTimeoutMs = 2000;
  timings.rawReplyWaitMs = 1000;
  return timings;
}

// Decodes a report as a package; false for raw reports.
bool AsPackage(const std::vector<uint8_t>& report, CPackage& package) {
  package.frameMode = kFrameModeHid;
  package.reportLength = static_cast<int32_t>(report.size());
  // frameMode and reportLength are set before unpack so the report is parsed as an HID frame. A
  // raw text report does not unpack and gives false.
  return package.unpack(report.data(), report.size()) == 0;
}

uint32_t RetryIdOf(const CPackage& package) {
  uint32_t id = 0;
  // The id is little-endian in the first four bytes of appData, so the bytes 02 00 00 00 give 2.
  // appData must hold at least four bytes.
  for (int i = 0; i < 4; ++i) id |= static_cast<uint32_t>(static_cast<uint8_t>(package.appData[i])) << (8 * i);
  return id;
}

// A host and a device, each a CHidCommOpNew on one end of a MemoryHid.
struct HidPair {
  explicit HidPair(int reportLength = 65, HidCommTimings timings = ShortTimings())
      : memory(std::make_shared<MemoryHid>(reportLength, reportLength)),
        host(std::make_shared<MemoryHidBackend>(memory, kVid, kPid), timings),
        device(std::make_shared<MemoryHidBackend>(memory, kVid, kPid, MemoryHidSide::Device), timings) {}

  // The device starts before the host. An ASSERT failure here returns only from this helper, so
  // the calling test keeps running unless it checks for fatal failures.
  void startBoth(DO_FUNCTIONS_T deviceFunctions = {}, DO_FUNCTIONS_T hostFunctions = {}) {
    ASSERT_EQ(device.startup(kVid, kPid, std::move(deviceFunctions)), 0);
    ASSERT_EQ(host.startup(kVid, kPid, std::move(hostFunctions)), 0);
  }

  std::shared_ptr<MemoryHid> memory;
  CHidCommOpNew host;
  CHidCommOpNew device;
  test_support::TempDir dir{"tether-hid"};
};

}  // namespace

TEST(RetryTracker, AGapIsAskedForOnceAndClosedByTheResentPackage) {
  RetryTracker tracker;
  std::vector<uint32_t> asked;
  const auto ask = [&](uint32_t id) { asked.push_back(id); };
  // Before reset, no file size is known, so every id is refused with -1.
  EXPECT_EQ(tracker.check_RetryId(0, ask), -1);  // no file tracked
  // reset(5) tracks a five-package file with ids 0 to 4.
  tracker.reset(5);
  for (uint32_t id : {0u, 1u, 3u}) ASSERT_EQ(tracker.check_RetryId(id, ask), 0);
  // Id 3 arriving after 1 reveals the gap at 2, which is asked for exactly once.
  EXPECT_EQ(asked, (std::vector<uint32_t>{2}));
  EXPECT_EQ(tracker.missing().size(), 1u);
  ASSERT_EQ(tracker.check_RetryId(2, ask), 0);
  EXPECT_TRUE(tracker.missing().empty());
  EXPECT_FALSE(tracker.allReceived());
  ASSERT_EQ(tracker.check_RetryId(4, ask), 0);
  // Once the last id arrives with no gaps left, the same callback gets kAllReceivedId instead of a
  // package id.
  EXPECT_EQ(asked, (std::vector<uint32_t>{2, kAllReceivedId}));
  EXPECT_TRUE(tracker.allReceived());
  // Ids beyond the file are refused and never enter the missing map.
  EXPECT_EQ(tracker.check_RetryId(0x7FFFFFF0, ask), -1);
  EXPECT_TRUE(tracker.missing().empty());
}

TEST(RetryTracker, APackageOutOfRequestsStaysMissingUntilTheLastPackageComesAgain) {
  RetryTracker tracker;
  std::vector<uint32_t> asked;
  const auto ask = [&](uint32_t id) { asked.push_back(id); };
  tracker.reset(4);
  // Ids 2 and 3 each come after the gap at 1 and each ask for it, which uses up the request
  // allowance.
  for (uint32_t id : {0u, 2u, 3u}) ASSERT_EQ(tracker.check_RetryId(id, ask), 0);  // 1 missing: asked twice
  // Twenty more copies of package 2 add no requests, because the per-package cap has been reached.
  for (int i = 0; i < 20; ++i) ASSERT_EQ(tracker.check_RetryId(2, ask), 0);
  EXPECT_EQ(std::count(asked.begin(), asked.end(), 1u), kRetryRequestsPerPackage);
  EXPECT_EQ(std::count(asked.begin(), asked.end(), kAllReceivedId), 0);
  EXPECT_FALSE(tracker.allReceived());
  EXPECT_EQ(tracker.missing().count(1), 1u);
  // The last package again (the sender's resend after a silent wait) asks once more.
  ASSERT_EQ(tracker.check_RetryId(3, ask), 0);
  EXPECT_EQ(std::count(asked.begin(), asked.end(), 1u), kRetryRequestsPerPackage + 1);
  ASSERT_EQ(tracker.check_RetryId(1, ask), 0);
  // Closing the last gap makes the tracker send the all-received notice.
  EXPECT_EQ(asked.back(), kAllReceivedId);
}

TEST(ReportDescriptor, LengthsOfTheLongestReportPlusTheIdByte) {
  struct Case {
    std::vector<uint8_t> descriptor;
    bool ok;
    int input;
    int output;
  };
  const std::vector<Case> cases = {
      // Vendor page, 64 bytes in and out (size 8, count 64).
      {{0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x75, 0x08, 0x95, 0x40, 0x81, 0x02, 0x95, 0x40, 0x91, 0x02, 0xC0},
       true,
       65,
       65},
      // Two numbered reports: the longer one counts.
      {{0x85, 0x01, 0x75, 0x08, 0x95, 0x10, 0x81, 0x02, 0x85, 0x02, 0x95, 0x20, 0x81, 0x02}, true, 33, 0},
      // A 2-byte count, an output of 1000 bits -> 125 bytes.
      {{0x75, 0x01, 0x96, 0xE8, 0x03, 0x91, 0x02}, true, 0, 126},
      {{0x75, 0x08, 0x96, 0x40}, false, 0, 0},                                // item runs past the end
      {{0x77, 0xFF, 0xFF, 0xFF, 0xFF, 0x95, 0x02, 0x81, 0x02}, false, 0, 0},  // absurd size
      {{}, true, 0, 0},
  };
  // The lengths are checked even when parsing fails. A failed parse leaves both at 0, and an empty
  // descriptor parses successfully with 0 and 0.
  for (const Case& c : cases) {
    ReportLengths lengths;
    EXPECT_EQ(ParseReportLengths(c.descriptor.data(), c.descriptor.size(), lengths), c.ok);
    EXPECT_EQ(lengths.input, c.input);
    EXPECT_EQ(lengths.output, c.output);
  }
}

TEST(CHid, OpenReadWriteCodes) {
  // The input length (65) and the output length (33) are set different, so the two getters below
  // can be told apart.
  auto memory = std::make_shared<MemoryHid>(65, 33);
  CHid hid(std::make_shared<MemoryHidBackend>(memory, kVid, kPid));
  // A wrong product id makes open fail with -3. Before any open, the lengths read -1 and write
  // gives -2.
  EXPECT_EQ(hid.open(kVid, kPid + 1), -3);
  EXPECT_EQ(hid.get_output_report_length(), -1);
  uint8_t report[65] = {0, 'x'};
  EXPECT_EQ(hid.write(report, sizeof report, 100), -2);
  ASSERT_EQ(hid.open(0, 0), 0);  // ids 0 match the first device
  EXPECT_EQ(hid.get_output_report_length(), 65);
  EXPECT_EQ(hid.get_input_report_length(), 33);
  EXPECT_EQ(hid.write(nullptr, 65, 100), -1);
  // A write must be exactly one output report. 64 bytes give -3, while 65 bytes return the byte
  // count.
  EXPECT_EQ(hid.write(report, 64, 100), -3);
  EXPECT_EQ(hid.write(report, 65, 100), 65);
  uint8_t in[33];
  // On read, -3 means time-out, while on open the same -3 means no matching device.
  EXPECT_EQ(hid.read(in, sizeof in, 20), -3);  // time-out
  std::unique_ptr<HidDevice> device = memory->deviceEnd();
  uint8_t answer[33] = {0, 'o', 'k'};
  ASSERT_EQ(device->write(answer, sizeof answer, 100), 33);
  EXPECT_EQ(hid.read(in, sizeof in, 100), 33);
  EXPECT_EQ(in[1], 'o');
  memory->close();
  // A closed MemoryHid (an unplugged device) gives -4, but reading after hid.close() gives -2, as
  // before open.
  EXPECT_EQ(hid.read(in, sizeof in, 100), -4);
  hid.close();
  EXPECT_EQ(hid.read(in, sizeof in, 100), -2);
}

TEST(HidTransfer, AThousandBytesGoAsTwentyTwoPackagesAndArriveWhole) {
  HidPair pair;
  std::mutex mutex;
  std::vector<size_t> dataSizes;
  // The filter sees every report heading to the device and always delivers it. The mutex guards
  // dataSizes because the test reads it from its own thread below.
  pair.memory->toDevice().setFilter([&](uint64_t, const std::vector<uint8_t>& report) {
    CPackage package;
    if (AsPackage(report, package) && package.packageType == PACKAGE_TYPE_DATA_NOACK) {
      std::lock_guard<std::mutex> lock(mutex);
      dataSizes.push_back(package.appData.size());
    }
    return ReportFate::Deliver;
  });
  std::atomic<int> received{0};
  DO_FUNCTIONS_T deviceFunctions;
  deviceFunctions.pf_fileReceived = [&](const std::string&, const std::string&, int) { return ++received, 0; };
  pair.startBoth(deviceFunctions);
  const std::string content = tethertest::RandomBytes(1000, 14);
  const std::string local = pair.dir.write("local.bin", content);
  const std::string remote = pair.dir.file("remote.bin");
  const auto begin = std::chrono::steady_clock::now();
  ASSERT_EQ(pair.host.transfer(local, remote, ""), 0);
  // The all-received notice ended the completion wait before its first time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(200));
  EXPECT_EQ(tethertest::ReadFile(remote), content);
  // The device reports the file after answering the finish.
  for (int i = 0; i < 100 && received.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(received.load(), 1);
  // 1000 bytes in 46-byte chunks give 21 full packages (966 bytes) and a last one of 34.
  std::vector<size_t> expected(21, 46);
  expected.push_back(34);
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(dataSizes, expected);
  // 22 × 46 = 1012, which is more than the 1000 bytes sent, because the short last chunk is
  // counted as full.
  EXPECT_EQ(pair.host.transferLength(), 22u * 46u);  // every package counts a full chunk
}

TEST(HidTransfer, AHeldBackPackageIsAskedForOnceAndTheFileIsWhole) {
  HidPair pair;
  pair.memory->toDevice().setFilter([](uint64_t, const std::vector<uint8_t>& report) {
    CPackage package;
    const bool second =
        AsPackage(report, package) && package.packageType == PACKAGE_TYPE_DATA_NOACK && package.packageId == 2;
    // The static flag holds package 2 back only the first time, so the resent copy gets through.
    static bool heldOnce = false;
    if (second && !heldOnce) {
      heldOnce = true;
      return ReportFate::HoldBack;  // arrives after package 3
    }
    return ReportFate::Deliver;
  });
  std::mutex mutex;
  std::vector<uint32_t> retries;
  pair.memory->toHost().setFilter([&](uint64_t, const std::vector<uint8_t>& report) {
    CPackage package;
    if (AsPackage(report, package) && package.packageType == PACKAGE_TYPE_RETRY_NOACK) {
      std::lock_guard<std::mutex> lock(mutex);
      retries.push_back(RetryIdOf(package));
    }
    return ReportFate::Deliver;
  });
  pair.startBoth();
  const std::string content = tethertest::RandomBytes(1000, 2);
  ASSERT_EQ(pair.host.transfer(pair.dir.write("a.bin", content), pair.dir.file("b.bin"), ""), 0);
  EXPECT_EQ(tethertest::ReadFile(pair.dir.file("b.bin")), content);
  std::lock_guard<std::mutex> lock(mutex);
  ASSERT_FALSE(retries.empty());
  // The first retry request names package 2, and it is asked for only once, so the late copy
  // closes the gap without further requests.
  EXPECT_EQ(retries.front(), 2u);
  EXPECT_EQ(std::count(retries.begin(), retries.end(), 2u), 1);
  // Every copy of a package arriving once all is there repeats the notice.
  EXPECT_GE(std::count(retries.begin(), retries.end(), kAllReceivedId), 1);
}

// A device that answers every request "ok" (acknowledging the packages of a
// long one) but never confirms the data.
TEST(HidTransfer, WithoutTheAllReceivedNoticeTheSenderGivesUpAfterFourWaits) {
  auto memory = std::make_shared<MemoryHid>(65, 65);
  CHidCommOpNew host(std::make_shared<MemoryHidBackend>(memory, kVid, kPid), ShortTimings());
  std::atomic<bool> stop{false};
  std::atomic<int> dataReports{0};
  // The thread plays a device that answers requests but never sends a retry notice. Each read
  // waits only 20 ms, so the stop flag is seen promptly.
  std::thread device([&, end = memory->deviceEnd()] {
    std::vector<uint8_t> report(65);
    std::string head;
    while (!stop) {
      if (end->read(report.data(), report.size(), 20) <= 0) continue;
      CPackage package;
      if (!AsPackage(report, package)) continue;
      if (package.packageType == PACKAGE_TYPE_DATA_NOACK) ++dataReports;
      if (package.packageType != PACKAGE_TYPE_REQUEST) continue;
      if (package.packageId == 0) head = package.appData.substr(0, 2);
      CPackage answer;
      // A request part carrying a full 46 bytes means more parts follow, so it gets an ACK. A
      // shorter last part gets a RESPONSE whose text is the first part's two leading bytes
      // followed by "ok".
      const bool more = package.appData.size() == 46;
      answer.packageType = more ? PACKAGE_TYP_ACK : PACKAGE_TYPE_RESPONSE;
      answer.sessionId = package.sessionId;
      answer.appData = more ? "ok" : head + "ok";
      answer.frameMode = kFrameModeHid;
      answer.reportLength = 65;
      std::vector<uint8_t> frame;
      answer.pack(frame);
      end->write(frame.data(), frame.size(), 100);
    }
  });
  ASSERT_EQ(host.startup(kVid, kPid), 0);
  test_support::TempDir dir("tether-hid");
  const auto begin = std::chrono::steady_clock::now();
  // With no all-received notice, sendFileData returns -6 after four completion waits.
  EXPECT_EQ(host.sendFileData(tethertest::RandomBytes(1000, 3)), -6);
  const auto elapsed = std::chrono::steady_clock::now() - begin;
  EXPECT_GE(elapsed, std::chrono::milliseconds(4 * 200));
  // The elapsed time must be at least the four 200 ms waits, with 500 ms of slack above five
  // waits.
  EXPECT_LT(elapsed, std::chrono::milliseconds(5 * 200 + 500));
  // 22 packages, then the last one again after each of the first three silent waits.
  EXPECT_EQ(dataReports.load(), 22 + 3);
  // With this device, transfer fails with -2 even for a small file.
  EXPECT_EQ(host.transfer(dir.write("x.bin", "payload"), dir.file("y.bin"), ""), -2);
  stop = true;
  device.join();
}

TEST(HidTransfer, RandomLossOfDataAndRetryReportsStillDeliversTheFileIntact) {
  for (unsigned seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    HidPair pair;
    // Loss and reordering touch file data and retry requests; requests and
    // their answers have no retransmission on HID and are left whole.
    const auto lossy = [](unsigned s) {
      // The generator sits behind a shared_ptr, so every copy of the filter draws from the same
      // sequence.
      auto rng = std::make_shared<std::mt19937>(s);
      return [rng](uint64_t, const std::vector<uint8_t>& report) {
        CPackage package;
        if (!AsPackage(report, package) || package.packageType == PACKAGE_TYPE_REQUEST ||
            package.packageType == PACKAGE_TYPE_RESPONSE || package.packageType == PACKAGE_TYP_ACK)
          return ReportFate::Deliver;
        const unsigned roll = (*rng)() % 100;
        // A roll of 0 to 4 drops the report (5%), 5 to 6 holds it back (2%), and the rest are
        // delivered.
        return roll < 5 ? ReportFate::Drop : roll < 7 ? ReportFate::HoldBack : ReportFate::Deliver;
      };
    };
    pair.memory->toDevice().setFilter(lossy(seed));
    // The host-bound direction uses seed + 100, so its losses differ from the device-bound ones.
    pair.memory->toHost().setFilter(lossy(seed + 100));
    pair.startBoth();
    // Adding the seed to the size gives each run a different length and a different last chunk.
    const std::string content = tethertest::RandomBytes(20000 + seed, seed);
    ASSERT_EQ(pair.host.transfer(pair.dir.write("a.bin", content), pair.dir.file("b.bin"), ""), 0);
    EXPECT_EQ(tethertest::ReadFile(pair.dir.file("b.bin")), content);
  }
}

TEST(HidTransfer, APackageThatNeverArrivesFailsTheTransferInsteadOfKeepingAHole) {
  HidPair pair;
  pair.memory->toDevice().setFilter([](uint64_t, const std::vector<uint8_t>& report) {
    CPackage package;
    return AsPackage(report, package) && package.packageType == PACKAGE_TYPE_DATA_NOACK && package.packageId == 3
               ? ReportFate::Drop
               : ReportFate::Deliver;
  });
  std::atomic<int> received{0};
  DO_FUNCTIONS_T deviceFunctions;
  deviceFunctions.pf_fileReceived = [&](const std::string&, const std::string&, int) { return ++received, 0; };
  pair.startBoth(deviceFunctions);
  // Package 3 is dropped on every send, including resends, so the transfer ends in -2.
  EXPECT_EQ(pair.host.transfer(pair.dir.write("a.bin", tethertest::RandomBytes(1000, 4)), pair.dir.file("b.bin"), ""),
            -2);
  // The device still answers a finish request with 0 but never reports the holed file as received.
  EXPECT_EQ(pair.host.sendRequest(COMM_TYPE_TRANSFER_FINISH, nullptr, 1000), 0);
  EXPECT_EQ(received.load(), 0);
}

TEST(HidSession, CommandsInBothDirectionsAndAnUploadRequest) {
  HidPair pair;
  DO_FUNCTIONS_T deviceFunctions;
  deviceFunctions.pf_runCommand = [](const std::string& command, std::string& result) {
    if (command == "fail") return -1;
    result = "did " + command;
    return 0;
  };
  pair.startBoth(deviceFunctions);
  std::string result;
  ASSERT_EQ(pair.host.command("GetDownLoadState\r\n", result, 1000), 0);
  EXPECT_EQ(result, "did GetDownLoadState\r\n");
  // A handler that fails still gives the call 0; the failure shows only as the result "error".
  ASSERT_EQ(pair.host.command("fail", result, 1000), 0);
  EXPECT_EQ(result, "error");
  // An empty command is refused with -1.
  EXPECT_EQ(pair.host.command("", result, 1000), -1);
  ASSERT_EQ(pair.device.command("abc", result, 1000), 0);  // the host accepts every command
  EXPECT_EQ(result, "ok");

  const std::string content = tethertest::RandomBytes(5000, 9);
  const std::string deviceFile = pair.dir.write("on-device.bin", content);
  ASSERT_EQ(pair.host.uploadRequest(deviceFile, pair.dir.file("pulled.bin")), 0);
  // The test waits for the pull to finish before comparing the pulled file.
  ASSERT_EQ(pair.host.waitUploadComplete(5000), 0);
  EXPECT_EQ(tethertest::ReadFile(pair.dir.file("pulled.bin")), content);
  EXPECT_EQ(pair.host.uploadRequest(pair.dir.file("missing.bin"), pair.dir.file("x.bin")), -3);
  // errorReply keeps the device's whole reply text for the failed pull.
  EXPECT_EQ(pair.host.errorReply(), "80error");
}

TEST(HidSession, TheRawVersionReplyAndAnUnpluggedDevice) {
  auto memory = std::make_shared<MemoryHid>(65, 65);
  CHidCommOpNew host(std::make_shared<MemoryHidBackend>(memory, kVid, kPid), ShortTimings());
  ASSERT_EQ(host.startup(kVid, kPid), 0);
  std::thread device([end = memory->deviceEnd()] {
    std::vector<uint8_t> report(65);
    ASSERT_EQ(end->read(report.data(), report.size(), 2000), 65);
    // Byte 0 is the report id byte. The query text starts at byte 1 and is read up to the first
    // zero byte.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(report.data()) + 1), "GetDownLoadVer\r");
    std::vector<uint8_t> answer(65, 0);
    memcpy(answer.data() + 1, "ERROR\r", 6);
    end->write(answer.data(), answer.size(), 100);
  });
  std::string reply;
  EXPECT_EQ(host.rawVersionQuery(reply), 0);
  EXPECT_EQ(reply, "ERROR\r");
  device.join();

  // Closing the shared memory stands for unplugging. The next command fails with -2 well before
  // its 1000 ms time-out.
  memory->close();
  std::string result;
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(host.command("echo", result, 1000), -2);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(1000));
}
