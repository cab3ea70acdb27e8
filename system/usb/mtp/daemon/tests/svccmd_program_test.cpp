// svccmd against the daemon program, both in processes of their own: it
// finds the daemon by name and calls getControlFd (code 1, the bool as an
// int32) as root and as the shell's uid. Needs root; skipped otherwise.
#include <string>

#include <gtest/gtest.h>

#include "daemon_process.h"

namespace usbmtp_service::testing {
namespace {

// The printable column of a parcel as svccmd prints it, rows joined.
std::string TextColumn(const std::string& printed) {
  std::string text;
  for (size_t at = printed.find(" '"); at != std::string::npos; at = printed.find(" '", at)) {
    const size_t end = printed.find("'\n", at + 2);
    if (end == std::string::npos) break;
    text += printed.substr(at + 2, end - at - 2);
    at = end;
  }
  return text;
}

class SvccmdProgramTest : public DaemonTest {
 protected:
  void SetUp() override {
    DaemonTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(daemon_.Start({"mtp", "ptp"})) << daemon_.Log();
  }

  int Svccmd(uid_t uid, const std::vector<std::string>& words, std::string* out,
             std::string* err) {
    std::vector<std::string> argv = {SvccmdProgram()};
    argv.insert(argv.end(), words.begin(), words.end());
    return daemon_.Run(uid, argv, out, err);
  }
};

TEST_F(SvccmdProgramTest, FindsTheDaemonByName) {
  std::string out, err;
  EXPECT_EQ(Svccmd(0, {"check", kInstance}, &out, &err), 0) << err;
  EXPECT_EQ(out, "Service " + std::string(kInstance) + ": found\n");
  EXPECT_EQ(Svccmd(2000, {"list"}, &out, &err), 0) << err;
  EXPECT_EQ(out, "Found 1 services:\n0\t" + std::string(kInstance) +
                     ": [korvane.hardware.usb.mtpd.IMtpDaemon]\n");
}

TEST_F(SvccmdProgramTest, CallGetsADescriptorAsRootAndTheSecurityExceptionAsTheShell) {
  std::string out, err;
  EXPECT_EQ(Svccmd(0, {"call", kInstance, "1", "i32", "1"}, &out, &err), 0) << err;
  // The OK status header, then the non-null descriptor.
  EXPECT_EQ(out, "Result: Parcel(\n  0x00000000: 00000000 00000001" + std::string(18, ' ') +
                     " '........'\n  object 0x00000004: fd\n)\n");
  EXPECT_TRUE(daemon_.Dump().find("    Last requested mode: PTP\n") != std::string::npos);

  EXPECT_EQ(Svccmd(2000, {"call", kInstance, "1", "i32", "0"}, &out, &err), 0) << err;
  EXPECT_EQ(out.rfind("Result: Parcel(\n  0x00000000: ffffffff ", 0), 0u) << out;
  EXPECT_NE(TextColumn(out).find(
                "Only system_server (KID_SYSTEM) or root may access IMtpDaemon"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("object"), std::string::npos) << out;

  // The stub knows one code only.
  EXPECT_EQ(Svccmd(0, {"call", kInstance, "2"}, &out, &err), 10);
  EXPECT_EQ(err, "svccmd: Failure calling service " + std::string(kInstance) +
                     ": UNKNOWN_TRANSACTION (-74)\n");
}

}  // namespace
}  // namespace usbmtp_service::testing
