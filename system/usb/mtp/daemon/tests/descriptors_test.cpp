// The FunctionFS blobs byte for byte, and the writer's answer to each way a
// kernel can take them.
#include <errno.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_kernel.h"
#include "log_capture.h"
#include "usbmtp_service/descriptors.h"
#include "usbmtp_service/system_calls.h"

namespace usbmtp_service {
namespace {

using testing::FakeKernel;
using testing::ServiceLog;

// "03 00 ab ..." to bytes.
std::vector<uint8_t> Hex(const std::string& text) {
  // Each byte takes three characters, two digits and a blank, so every literal line in the tables
  // below ends in a blank: adjacent literals are joined, and a missing one would shift all later
  // pairs. "03 00 " is read at 0 and 3, and the loop ends at 6.
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < text.size(); i += 3) {
    out.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// A std::array carries its size in its type; as vectors, a blob and a table of different lengths
// still compile and simply compare unequal.
template <size_t N>
std::vector<uint8_t> Bytes(const std::array<uint8_t, N>& blob) {
  return std::vector<uint8_t>(blob.begin(), blob.end());
}

// The expected bytes are written out here rather than built from the constants under test, so an
// unintended change to a constant shows up as a difference.
const std::vector<uint8_t> kMtpV2Hex = Hex(
    "03 00 00 00 ab 00 00 00 0f 00 00 00 04 00 00 00 "
    "04 00 00 00 07 00 00 00 01 00 00 00 09 04 00 00 "
    "03 06 01 01 01 07 05 81 02 40 00 00 07 05 02 02 "
    "40 00 00 07 05 83 03 1c 00 06 09 04 00 00 03 06 "
    "01 01 01 07 05 81 02 00 02 00 07 05 02 02 00 02 "
    "00 07 05 83 03 1c 00 06 09 04 00 00 03 06 01 01 "
    "01 07 05 81 02 00 04 00 06 30 06 00 00 00 07 05 "
    "02 02 00 04 00 06 30 06 00 00 00 07 05 83 03 1c "
    "00 06 06 30 00 00 00 00 01 23 00 00 00 01 00 04 "
    "00 01 00 00 01 4d 54 50 00 00 00 00 00 00 00 00 "
    "00 00 00 00 00 00 00 00 00 00 00 ");
const std::vector<uint8_t> kMtpV1Hex = Hex(
    "01 00 00 00 4c 00 00 00 04 00 00 00 04 00 00 00 "
    "09 04 00 00 03 06 01 01 01 07 05 81 02 40 00 00 "
    "07 05 02 02 40 00 00 07 05 83 03 1c 00 06 09 04 "
    "00 00 03 06 01 01 01 07 05 81 02 00 02 00 07 05 "
    "02 02 00 02 00 07 05 83 03 1c 00 06 ");
const std::vector<uint8_t> kStringsHex =
    Hex("02 00 00 00 16 00 00 00 01 00 00 00 01 00 00 00 09 04 4d 54 50 00 ");

TEST(FunctionFsBlobs, EqualTheByteTables) {
  // Compared as whole vectors, so a blob that is too long or too short fails as well.
  EXPECT_EQ(Bytes(kMtpV2Descriptors), kMtpV2Hex);
  EXPECT_EQ(Bytes(kMtpV1Descriptors), kMtpV1Hex);
  EXPECT_EQ(Bytes(kFunctionStrings), kStringsHex);

  // PTP: no interface string, and "PTP" as the compatible ID.
  std::vector<uint8_t> ptp_v2 = kMtpV2Hex;
  // PTP is derived from the MTP table by patching: the bytes changed here and the one at 149 are
  // the only ones allowed to differ.
  for (size_t offset : {36, 66, 96}) ptp_v2[offset] = 0;
  // 0x50 is 'P'. One byte is enough, since "MTP" and "PTP" share their last two letters.
  ptp_v2[149] = 0x50;
  EXPECT_EQ(Bytes(kPtpV2Descriptors), ptp_v2);
  std::vector<uint8_t> ptp_v1 = kMtpV1Hex;
  for (size_t offset : {24, 54}) ptp_v1[offset] = 0;
  EXPECT_EQ(Bytes(kPtpV1Descriptors), ptp_v1);
}

// FakeKernel keeps what was written to an endpoint as a string, so expected bytes are converted to
// match.
std::string Text(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST(FunctionFsWriter, AnswersEachKernelOutcome) {
  using W = FakeKernel::Write;
  // EINVAL on the V2 write is the one outcome here that leads to a V1 attempt, and it is logged as
  // information, not as an error.
  const std::string v2_einval = "I usbmtp_service::descriptors: Writing V2 descriptors failed "
                                "(EINVAL): falling back to V1 format";
  const struct {
    const char* name;
    // The kernel's script: {} takes the write whole, {EINVAL} fails it, {0, 100} takes 100 bytes.
    // Writes past the end of the script succeed, so in the EINTR case the fourth write, the
    // repeated strings, needs no entry.
    std::vector<W> writes;
    // A positive errno value, or 0. A short write sets no errno, so it is reported as EIO.
    int result;
    std::vector<size_t> sizes;  // the writes tried
    std::vector<std::string> lines;
  } cases[] = {
      {"V2 accepted", {}, 0, {171, 22}, {}},
      {"V2 refused, V1 accepted", {{EINVAL}}, 0, {171, 76, 22}, {v2_einval}},
      {"EINTR repeats the same write", {{EINTR}, {}, {EINTR}}, 0, {171, 171, 22, 22}, {}},
      {"short V2 write: no V1 attempt",
       {{0, 100}},
       EIO,
       {171},
       {"E usbmtp_service::descriptors: Partial write of V2 descriptors (100 of 171 bytes)",
        "E usbmtp_service::descriptors: Writing V2 descriptors failed: EIO: Input/output error"}},
      {"V2 fails otherwise",
       {{ESRCH}},
       ESRCH,
       {171},
       {"E usbmtp_service::descriptors: Writing V2 descriptors failed: ESRCH: No such process"}},
      {"short V1 write",
       {{EINVAL}, {0, 75}},
       EIO,
       {171, 76},
       {v2_einval,
        "E usbmtp_service::descriptors: Partial write of V1 descriptors (75 of 76 bytes)"}},
      {"V1 fails",
       {{EINVAL}, {EINVAL}},
       EINVAL,
       {171, 76},
       {v2_einval,
        "E usbmtp_service::descriptors: Writing V1 descriptors failed: EINVAL: Invalid argument"}},
      {"short strings write",
       {{}, {0, 0}},
       EIO,
       {171, 22},
       {"E usbmtp_service::descriptors: Partial write of FunctionFS strings (0 of 22 bytes)"}},
      {"strings fail",
       {{}, {EIDRM}},
       EIDRM,
       {171, 22},
       {"E usbmtp_service::descriptors: Writing FunctionFS strings failed: EIDRM: Identifier "
        "removed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceLog log;
    FakeKernel kernel;
    // The fake consumes its script from the front, so it gets a copy and the table stays as it is.
    kernel.writes.assign(c.writes.begin(), c.writes.end());
    const int fd = kernel.open("/dev/usb-ffs/mtp/ep0", O_RDWR | O_CLOEXEC);
    EXPECT_EQ(write_descriptors_and_strings(fd, false, kernel), c.result);
    // The fake records a size before it decides the outcome, so refused and interrupted attempts
    // are counted too.
    EXPECT_EQ(kernel.write_sizes(), c.sizes);
    EXPECT_EQ(log.lines(), c.lines);
    // The writer is only lent the descriptor; the test opened it and closes it on success and
    // failure alike.
    close(fd);
  }
}

TEST(FunctionFsWriter, EachFunctionGetsItsDescriptorsAndTheSameStrings) {
  for (bool ptp : {false, true}) {
    for (bool v1 : {false, true}) {
      FakeKernel kernel;
      // Refusing just the first write forces the V1 format; the V1 blob and the strings then pass
      // unscripted.
      if (v1) kernel.writes.push_back({EINVAL});
      const int fd = kernel.open("ep0", O_RDWR);
      ASSERT_EQ(write_descriptors_and_strings(fd, ptp, kernel), 0);
      std::vector<uint8_t> expected =
          v1 ? Bytes(ptp ? kPtpV1Descriptors : kMtpV1Descriptors)
             : Bytes(ptp ? kPtpV2Descriptors : kMtpV2Descriptors);
      // The strings come directly after the descriptors and are the same for all four
      // combinations.
      expected.insert(expected.end(), kStringsHex.begin(), kStringsHex.end());
      // A refused write adds nothing to the recorded data, so in the V1 runs no V2 bytes precede
      // the V1 blob.
      EXPECT_EQ(kernel.endpoints()[0].data, Text(expected)) << ptp << v1;
      close(fd);
    }
  }
}

}  // namespace
}  // namespace usbmtp_service
