// The daemon program among real processes: it registers with the service
// manager, hands endpoints to callers by the uid of their process, dumps
// across processes, serves on after a failed set-up, and stops cleanly on
// SIGTERM or SIGINT. Needs root (CI runs as root); skipped otherwise.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon_process.h"
#include "korvane-base/file.h"
#include "usbmtp_service/descriptors.h"

namespace usbmtp_service::testing {
namespace {

using binder_safe::ParcelFileDescriptor;
using binder_safe::Status;

template <size_t N>
std::string Blob(const std::array<uint8_t, N>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// What a descriptor holds from its start.
std::string Content(int fd) {
  std::string bytes(4096, '\0');
  const ssize_t n = pread(fd, bytes.data(), bytes.size(), 0);
  bytes.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return bytes;
}

using ProgramTest = DaemonTest;

TEST_F(ProgramTest, RootGetsReadableDuplicatesOfBothConfiguredEndpoints) {
  ASSERT_TRUE(daemon_.Start({"mtp", "ptp"})) << daemon_.Log();
  std::shared_ptr<IMtpDaemon> daemon = daemon_.Daemon();
  const struct {
    bool ptp;
    std::string holds;
  } cases[] = {{false, Blob(kMtpV2Descriptors) + Blob(kFunctionStrings)},
               {true, Blob(kPtpV2Descriptors) + Blob(kFunctionStrings)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ptp);
    ParcelFileDescriptor fd;
    ASSERT_TRUE(daemon->getControlFd(c.ptp, &fd).is_ok());
    EXPECT_EQ(Content(fd.get()), c.holds);
    EXPECT_TRUE(fcntl(fd.get(), F_GETFD) & FD_CLOEXEC);
  }
  // Logged once the registration is done, which callers may see first.
  EXPECT_TRUE(korvane::binder::testing::WaitUntil([&] {
    return Has(daemon_.Log(), "I mtpd: mtpd_host: Serving " + std::string(kInstance) + "\n");
  })) << daemon_.Log();
}

// Callers in processes of their own, checked by the uid of their process.
TEST_F(ProgramTest, EndpointsGoOnlyToRootAndTheSystemServer) {
  ASSERT_TRUE(daemon_.Start({"mtp", "ptp"})) << daemon_.Log();
  const std::string refused =
      "EX_SECURITY (-1): 'Only system_server (KID_SYSTEM) or root may access IMtpDaemon'\n";
  const std::string blobs = "a descriptor (close-on-exec) holding 193 bytes: magic 3 (171 "
                            "bytes), magic 2 (22 bytes)\n";
  const struct {
    uid_t uid;
    const char* function;
    int status;
    std::string out;
  } cases[] = {
      {0, "mtp", 0, "getControlFd(MTP): " + blobs},
      {1000, "ptp", 0, "getControlFd(PTP): " + blobs},
      {2000, "mtp", 1, "getControlFd(MTP): " + refused},
      {10057, "mtp", 1, "getControlFd(MTP): " + refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uid);
    std::string out, err;
    EXPECT_EQ(daemon_.Run(c.uid, {MtpdCallerProgram(), "getfd", c.function}, &out, &err),
              c.status)
        << err;
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(Has(daemon_.Log(), "E mtpd: usbmtp_service::service: Unauthorized IMtpDaemon "
                                 "access from UID " + std::to_string(c.uid) + "\n"),
              c.status != 0)
        << daemon_.Log();
  }
  // Refused callers leave the mode that the system server asked for.
  EXPECT_TRUE(Has(daemon_.Dump(), "    Last requested mode: PTP\n    Last error: None\n"))
      << daemon_.Dump();
}

TEST_F(ProgramTest, DumpCrossesProcessesForFourUids) {
  ASSERT_TRUE(daemon_.Start({"mtp", "ptp"})) << daemon_.Log();
  const std::string text = daemon_.Dump();
  EXPECT_EQ(text.rfind("MTP Daemon Status:\n  Daemon PID: " + std::to_string(daemon_.DaemonPid()) +
                           "\n  Control ep0:\n    MTP: open (fd: ",
                       0),
            0u)
      << text;
  EXPECT_NE(daemon_.DumpNumber("    PTP: open (fd: "), -1) << text;
  for (uid_t uid : {0u, 1000u, 1040u, 2000u, 1001u, 10057u}) {
    SCOPED_TRACE(uid);
    const bool allowed = uid != 1001 && uid != 10057;
    std::string out;
    EXPECT_EQ(daemon_.Run(uid, {MtpdCallerProgram(), "dump"}, &out), allowed ? 0 : 1);
    EXPECT_EQ(out, allowed ? text + "dump: OK\n"
                           : "dump: EX_TRANSACTION_FAILED: PERMISSION_DENIED (-1)\n");
    EXPECT_EQ(Has(daemon_.Log(), "E mtpd: usbmtp_service::service: Unauthorized dump() attempt "
                                 "from UID " + std::to_string(uid) + "\n"),
              !allowed);
  }
}

// The daemon serves after a failed set-up: callers learn that the endpoint
// is not there, and the dump shows why.
TEST_F(ProgramTest, FailedSetUpIsServedAsUninitialized) {
  ASSERT_TRUE(daemon_.Start({"mtp"})) << daemon_.Log();
  const std::string log = daemon_.Log();
  EXPECT_TRUE(Has(log, "E mtpd: usbmtp_service::service: Failed to open /dev/usb-ffs/ptp/ep0: "
                       "ENOENT: No such file or directory\n"))
      << log;
  EXPECT_TRUE(Has(log, "W mtpd: mtpd_host: Serving without control endpoints: ENOENT: No such "
                       "file or directory\n"))
      << log;
  EXPECT_TRUE(Has(daemon_.Dump(), "    MTP: uninitialized\n    PTP: uninitialized\n  Session "
                                  "state:\n    Last requested mode: None\n    Last error: Failed "
                                  "to initialize PTP ep0: ENOENT: No such file or directory\n"))
      << daemon_.Dump();

  ParcelFileDescriptor fd;
  const Status status = daemon_.Daemon()->getControlFd(false, &fd);
  EXPECT_EQ(status.service_specific_error(), 1);
  EXPECT_EQ(status.message(), "Control endpoint not initialized");
  EXPECT_TRUE(Has(daemon_.Dump(), "    Last requested mode: MTP\n    Last error: Requested ep0 "
                                  "for MTP not initialized\n"))
      << daemon_.Dump();
  EXPECT_EQ(daemon_.Stop(SIGTERM), 0);
}

TEST_F(ProgramTest, StopsOnEitherSignalWithStatusZero) {
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    DaemonProcess daemon;
    ASSERT_TRUE(daemon.Start({"mtp", "ptp"})) << daemon.Log();
    EXPECT_EQ(daemon.Stop(signal), 0) << daemon.Log();
    EXPECT_TRUE(Has(daemon.Log(), std::string("I mtpd: mtpd_host: Stopping on ") +
                                      (signal == SIGTERM ? "SIGTERM" : "SIGINT") + "\n"))
        << daemon.Log();
    // Its process is gone, so the service manager hands it out no more.
    EXPECT_EQ(daemon.Daemon(), nullptr);
  }
}

// A stop closes the service object, and with it both endpoints, before the
// process exits; a caller's duplicate is its own and stays readable.
TEST_F(ProgramTest, StopClosesBothEndpointsBeforeExit) {
  if (access("/usr/bin/strace", X_OK) != 0) {
    GTEST_SKIP() << "no strace (scripts/setup.sh installs it)";
  }
  ASSERT_TRUE(daemon_.Start({"mtp", "ptp"}, "close,rt_sigtimedwait,exit_group")) << daemon_.Log();
  const int mtp = daemon_.DumpNumber("    MTP: open (fd: ");
  const int ptp = daemon_.DumpNumber("    PTP: open (fd: ");
  ASSERT_GE(mtp, 0);
  ASSERT_GE(ptp, 0);
  ParcelFileDescriptor held;
  ASSERT_TRUE(daemon_.Daemon()->getControlFd(false, &held).is_ok());

  ASSERT_EQ(daemon_.Stop(SIGTERM), 0) << daemon_.Log();
  std::string trace;
  ASSERT_TRUE(korvane::base::ReadFileToString(daemon_.trace_path(), &trace));
  // The main thread's calls after it took the signal, in order.
  const size_t taken = trace.rfind("rt_sigtimedwait");
  ASSERT_NE(taken, std::string::npos) << trace;
  // strace pads each call to a column: one blank between words is enough.
  std::string after;
  for (char c : trace.substr(taken)) {
    if (c != ' ' || after.empty() || after.back() != ' ') after += c;
  }
  const size_t closed_mtp = after.find("close(" + std::to_string(mtp) + ") = 0");
  const size_t closed_ptp = after.find("close(" + std::to_string(ptp) + ") = 0");
  const size_t exited = after.find("exit_group(0)");
  EXPECT_NE(closed_mtp, std::string::npos) << after;
  EXPECT_NE(closed_ptp, std::string::npos) << after;
  EXPECT_NE(exited, std::string::npos) << after;
  EXPECT_LT(closed_mtp, exited);
  EXPECT_LT(closed_ptp, exited);

  EXPECT_EQ(Content(held.get()), Blob(kMtpV2Descriptors) + Blob(kFunctionStrings));
}

}  // namespace
}  // namespace usbmtp_service::testing
