// The daemon program, run from outside in a private mount namespace whose
// /dev holds the two control endpoints as regular files: what it leaves in
// them, what its callers get, and its dump. Needs root (CI runs as root).
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "korvane-base/file.h"
#include "usbmtp_service/descriptors.h"

namespace usbmtp_service {
namespace {

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
  std::string mtp_ep0;
  std::string ptp_ep0;
};

template <size_t N>
std::string Blob(const std::array<uint8_t, N>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

std::string Read(const std::string& path) {
  std::string content;
  return korvane::base::ReadFileToString(path, &content) ? content : "<missing>";
}

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) {
      GTEST_SKIP() << "needs root: the program runs in a private mount namespace with /dev on a "
                      "tmpfs (CI runs as root)";
    }
    ASSERT_NE(mkdtemp(dir_.data()), nullptr);
  }
  void TearDown() override {
    if (dir_.find("XXXXXX") == std::string::npos) {
      ASSERT_EQ(system(("rm -rf " + dir_).c_str()), 0);
    }
  }

  Outcome Run(const std::string& only) {
    const std::string command = std::string(MTPD_NS_SCRIPT) + " " + only + " " + dir_ + " -- " +
                                MTPD_HOST_BINARY + " >" + dir_ + "/out 2>" + dir_ + "/err";
    const int rc = system(("timeout 60 " + command).c_str());
    Outcome outcome;
    outcome.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    outcome.out = Read(dir_ + "/out");
    outcome.err = Read(dir_ + "/err");
    outcome.mtp_ep0 = Read(dir_ + "/mtp-ep0");
    outcome.ptp_ep0 = Read(dir_ + "/ptp-ep0");
    return outcome;
  }

  std::string dir_ = std::string(getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp") + "/mtpd.XXXXXX";
};

bool Has(const std::string& text, const std::string& line) {
  return text.find(line) != std::string::npos;
}

TEST_F(ProgramTest, EndpointsHoldTheDescriptorsThenTheStrings) {
  const Outcome out = Run("");
  ASSERT_EQ(out.status, 0) << out.err;
  EXPECT_EQ(out.mtp_ep0, Blob(kMtpV2Descriptors) + Blob(kFunctionStrings));
  EXPECT_EQ(out.ptp_ep0, Blob(kPtpV2Descriptors) + Blob(kFunctionStrings));

  const std::string said[] = {
      "system_server (uid 1000) getControlFd(MTP): /dev/usb-ffs/mtp/ep0 (close-on-exec)\n",
      "system_server (uid 1000) getControlFd(PTP): /dev/usb-ffs/ptp/ep0 (close-on-exec)\n",
      "shell (uid 2000) getControlFd(MTP): EX_SECURITY (-1): 'Only system_server (KID_SYSTEM) "
      "or root may access IMtpDaemon'\n",
      "    Last requested mode: PTP\n    Last error: None\nshell (uid 2000) dump: OK\n",
      "app (uid 10057) dump: EX_TRANSACTION_FAILED: PERMISSION_DENIED (-1)\n",
  };
  for (const std::string& line : said) EXPECT_TRUE(Has(out.out, line)) << line << out.out;
  EXPECT_TRUE(Has(out.err, "E usbmtp_service::service: Unauthorized IMtpDaemon access from UID "
                           "10057"))
      << out.err;
}

TEST_F(ProgramTest, MissingPtpEndpointStopsTheDaemon) {
  const Outcome out = Run("--only mtp");
  EXPECT_EQ(out.status, 1);
  // The MTP endpoint was configured before the PTP one failed.
  EXPECT_EQ(out.mtp_ep0, Blob(kMtpV2Descriptors) + Blob(kFunctionStrings));
  EXPECT_TRUE(Has(out.err, "E usbmtp_service::service: Failed to open /dev/usb-ffs/ptp/ep0: "
                           "ENOENT: No such file or directory"))
      << out.err;
  EXPECT_TRUE(Has(out.err, "mtpd_host: init_endpoints: ENOENT")) << out.err;
  EXPECT_EQ(out.out, "");
}

}  // namespace
}  // namespace usbmtp_service
