// The service object: endpoint set-up with its retries, caller checks,
// hand-out of duplicates and the dump, over a stand-in kernel and the
// loopback binder transport.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <korvane/binder_test.h>
#include <usbmtp_stubs/ifgen/korvane/hardware/usb/mtpd.h>

#include "fake_kernel.h"
#include "log_capture.h"
#include "usbmtp_service/descriptors.h"
#include "usbmtp_service/service.h"

namespace usbmtp_service {
namespace {

namespace mtpd = usbmtp_stubs::ifgen::korvane::hardware::usb::mtpd;
using binder_safe::ParcelFileDescriptor;
using binder_safe::SpIBinder;
using binder_safe::Status;
using korvane::base::unique_fd;
using testing::FakeKernel;
using testing::ServiceLog;
using IMtpDaemon = mtpd::IMtpDaemon::IMtpDaemon;

// The "{}" is a placeholder that Attempt() fills in; the rest must match the service's warning
// exactly.
constexpr char kBusyOpen[] =
    "W usbmtp_service::service: /dev/usb-ffs/mtp/ep0 returned EBUSY (attempt {}), retrying in "
    "25ms...";

std::string Attempt(const char* pattern, int attempt) {
  // The pattern must contain "{}": without it find() gives npos and replace() throws.
  // Attempt(kBusyOpen, 3) yields "... (attempt 3), retrying in 25ms...".
  std::string line = pattern;
  line.replace(line.find("{}"), 2, std::to_string(attempt));
  return line;
}

size_t OpenDescriptors() {
  // The directory stream opened here has a descriptor of its own, which is counted as well. Each
  // call includes one, so it cancels out: compare two results, and don't read one as an absolute
  // number.
  size_t count = 0;
  DIR* dir = opendir("/proc/self/fd");
  while (dirent* entry = readdir(dir)) count += entry->d_name[0] != '.';
  closedir(dir);
  return count;
}

std::string Dump(MtpDaemonService& service) {
  // A memfd takes the dump like any other descriptor and can be read back without a second thread,
  // as a pipe might need.
  unique_fd sink(memfd_create("dump", MFD_CLOEXEC));
  EXPECT_EQ(service.dump_internal(sink.get()), 0);
  std::string text(4096, '\0');
  // The dump left the file offset at its end, so the text is read from position 0 and then cut to
  // the bytes that were there. A dump beyond 4096 bytes would be truncated.
  text.resize(static_cast<size_t>(pread(sink.get(), text.data(), text.size(), 0)));
  return text;
}

// The dump of an object without endpoints or mode, with `error` recorded.
std::string FreshDump(const std::string& error = "None") {
  // The service runs inside the test process, even when it is called through a loopback process,
  // so the PID is always the test's own.
  return "MTP Daemon Status:\n"
         "  Daemon PID: " + std::to_string(getpid()) + "\n"
         "  Control ep0:\n"
         "    MTP: uninitialized\n"
         "    PTP: uninitialized\n"
         "  Session state:\n"
         "    Last requested mode: None\n"
         "    Last error: " + error + "\n";
}

// The line of the dump that starts with `prefix`, without its newline.
std::string DumpLine(MtpDaemonService& service, const std::string& prefix) {
  const std::string text = Dump(service);
  // The first match anywhere in the text wins. Callers pass the leading blanks and the colon so
  // that "    MTP:" can't match the mode or error lines, which may also name MTP.
  const size_t at = text.find(prefix);
  // A marker that no real line equals, so a missing line fails the comparison and is easy to
  // recognize in the output.
  if (at == std::string::npos) return "<missing>";
  return text.substr(at, text.find('\n', at) - at);
}

// Member order matters: the log capture is in place before the service exists, and the service,
// which works on kernel_ by reference, is built after it and destroyed before it. Tests can
// therefore change the kernel's scripts between calls to the service.
class ServiceTest : public ::testing::Test {
 protected:
  ServiceLog log_;
  FakeKernel kernel_;
  MtpDaemonService service_{kernel_};
};

TEST_F(ServiceTest, FreshDumpReadsAsGiven) { EXPECT_EQ(Dump(service_), FreshDump()); }

TEST_F(ServiceTest, SetUpWritesEachFunctionsBlobsAndKeepsTheEndpoints) {
  // Counted before the set-up, since the fake kernel backs each endpoint with a real descriptor; a
  // leak shows as a larger difference.
  const size_t before = OpenDescriptors();
  ASSERT_EQ(service_.init_endpoints(), 0);
  EXPECT_EQ(kernel_.opened_paths(),
            (std::vector<std::string>{"/dev/usb-ffs/mtp/ep0", "/dev/usb-ffs/ptp/ep0"}));
  const auto endpoints = kernel_.endpoints();
  ASSERT_EQ(endpoints.size(), 2u);
  // The first 171 bytes are the V2 descriptors; whatever follows them is the strings blob.
  EXPECT_EQ(endpoints[0].data.substr(0, 171),
            std::string(kMtpV2Descriptors.begin(), kMtpV2Descriptors.end()));
  EXPECT_EQ(endpoints[1].data.substr(0, 171),
            std::string(kPtpV2Descriptors.begin(), kPtpV2Descriptors.end()));
  EXPECT_EQ(endpoints[1].data.substr(171),
            std::string(kFunctionStrings.begin(), kFunctionStrings.end()));
  EXPECT_EQ(OpenDescriptors(), before + 2);
  EXPECT_EQ(log_.lines(),
            (std::vector<std::string>{
                "I usbmtp_service::service: Initializing MTP and PTP control endpoints (ep0)...",
                "I usbmtp_service::service: Successfully initialized MTP ep0",
                "I usbmtp_service::service: Successfully initialized PTP ep0"}));
  // The dump names the very number that open() returned, so the service keeps the original
  // descriptor and not a duplicate.
  EXPECT_EQ(DumpLine(service_, "    MTP:"),
            "    MTP: open (fd: " + std::to_string(endpoints[0].fd) + ")");
  EXPECT_EQ(DumpLine(service_, "    PTP:"),
            "    PTP: open (fd: " + std::to_string(endpoints[1].fd) + ")");

  // A second set-up replaces both, closing the old ones.
  ASSERT_EQ(service_.init_endpoints(), 0);
  // Had the old pair stayed open, this would read before + 4.
  EXPECT_EQ(OpenDescriptors(), before + 2);
  EXPECT_EQ(kernel_.sleeps().size(), 0u);
}

TEST_F(ServiceTest, BusyForTheWholeWindowGivesUpWithEbusy) {
  // Far more refusals than the window allows retries, so it is the window and not the end of the
  // script that stops the loop.
  kernel_.opens.assign(100, EBUSY);
  EXPECT_EQ(service_.init_endpoints(), EBUSY);
  std::vector<std::string> expected = {
      "I usbmtp_service::service: Initializing MTP and PTP control endpoints (ep0)..."};
  // The window is 250 ms from the first open; 25 ms sleeps: ten retries.
  for (int attempt = 1; attempt <= 10; ++attempt) expected.push_back(Attempt(kBusyOpen, attempt));
  expected.push_back(
      "E usbmtp_service::service: Failed to open /dev/usb-ffs/mtp/ep0: EBUSY: Device or resource "
      "busy");
  // The MTP failure ends the set-up: no line about PTP may follow.
  expected.push_back(
      "E usbmtp_service::service: Failed to initialize MTP ep0: EBUSY: Device or resource busy");
  EXPECT_EQ(log_.lines(), expected);
  // Sleeping is what moves the fake clock, so ten sleeps of 25,000,000 ns use up the 250 ms
  // without any real waiting.
  EXPECT_EQ(kernel_.sleeps(), std::vector<int64_t>(10, 25'000'000));
  EXPECT_EQ(DumpLine(service_, "    Last error:"),
            "    Last error: Failed to initialize MTP ep0: EBUSY: Device or resource busy");
}

TEST_F(ServiceTest, BusyOpenAndStaleHolderShareOneCount) {
  const size_t before = OpenDescriptors();
  // Three rounds: the first open is busy (attempt 1), the second succeeds but its descriptor write
  // fails with ESRCH (attempt 2), and the third goes through unscripted.
  kernel_.opens = {EBUSY};
  kernel_.writes = {{ESRCH}};
  unique_fd ep0;
  // The retry helper is called directly, so the log holds no set-up lines and the endpoint lands
  // in a local owner.
  ASSERT_EQ(service_.open_ep0_and_setup_with_retry("/dev/usb-ffs/mtp/ep0", false, &ep0), 0);
  // The second warning says attempt 2 although it is the first stale holder: both causes draw on
  // the same counter.
  EXPECT_EQ(log_.lines(),
            (std::vector<std::string>{
                Attempt(kBusyOpen, 1),
                "E usbmtp_service::descriptors: Writing V2 descriptors failed: ESRCH: No such "
                "process",
                "W usbmtp_service::service: Writing descriptors to /dev/usb-ffs/mtp/ep0 returned "
                "ESRCH: No such process (stale holder, attempt 2), retrying in 25ms..."}));
  // The endpoint was opened anew; only the configured one stays open.
  EXPECT_EQ(kernel_.opened_paths().size(), 3u);
  EXPECT_EQ(kernel_.endpoints().back().fd, ep0.get());
  // One more than before: the descriptor whose write failed has been closed, and ep0 still holds
  // the last one.
  EXPECT_EQ(OpenDescriptors(), before + 1);
}

TEST_F(ServiceTest, InterruptionsRepeatWithoutCountOrWarning) {
  // The MTP open is interrupted twice and then succeeds by the 0; the PTP open is interrupted once
  // and succeeds past the end of the script.
  kernel_.opens = {EINTR, EINTR, 0, EINTR};
  // For MTP, the descriptors are interrupted and repeated, then the strings likewise. The PTP
  // writes are unscripted.
  kernel_.writes = {{EINTR}, {}, {EINTR}};
  ASSERT_EQ(service_.init_endpoints(), 0);
  EXPECT_EQ(log_.lines().size(), 3u);  // the three info lines only
  // An interrupted call is repeated at once, so it uses up none of the retry window.
  EXPECT_TRUE(kernel_.sleeps().empty());
}

TEST_F(ServiceTest, SetUpFailuresAndTheirRetries) {
  const struct {
    const char* name;
    std::deque<int> opens;
    std::deque<FakeKernel::Write> writes;
    int result;
    // Ten sleeps mean the failure was retried for the whole window, 0 that it was final at once.
    // Of these cases only the stale holder is retried.
    size_t sleeps;
    std::string last_line;
  } cases[] = {
      {"open refused", {ENOENT}, {}, ENOENT, 0,
       "E usbmtp_service::service: Failed to initialize MTP ep0: ENOENT: No such file or "
       "directory"},
      {"writer error other than a stale holder", {}, {{EPERM}}, EPERM, 0,
       "E usbmtp_service::service: Failed to initialize MTP ep0: EPERM: Operation not permitted"},
      {"short write", {}, {{0, 3}}, EIO, 0,
       "E usbmtp_service::service: Failed to initialize MTP ep0: EIO: Input/output error"},
      {"stale holder for the whole window", {}, std::deque<FakeKernel::Write>(40, {EIDRM}),
       EIDRM, 10,
       "E usbmtp_service::service: Failed to initialize MTP ep0: EIDRM: Identifier removed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceLog log;
    // Each case has its own kernel and service, so no script, clock or stored endpoint carries
    // over from the case before.
    FakeKernel kernel;
    kernel.opens = c.opens;
    kernel.writes = c.writes;
    MtpDaemonService service(kernel);
    const size_t before = OpenDescriptors();
    EXPECT_EQ(service.init_endpoints(), c.result);
    EXPECT_EQ(kernel.sleeps().size(), c.sleeps);
    // Only the last line is compared, as the cases log different numbers of lines before it.
    EXPECT_EQ(log.lines().back(), c.last_line);
    // The failed set-up keeps nothing open, also when the endpoint was opened again for every
    // retry.
    EXPECT_EQ(OpenDescriptors(), before);
  }
}

TEST_F(ServiceTest, PtpFailureStoresNothingAndClosesTheNewMtpEndpoint) {
  const size_t before = OpenDescriptors();
  // MTP is opened and configured in full before the PTP open fails.
  kernel_.opens = {0, ENODEV};
  EXPECT_EQ(service_.init_endpoints(), ENODEV);
  EXPECT_EQ(OpenDescriptors(), before);
  // MTP reads uninitialized although its own set-up went well: the endpoints are stored as a pair
  // or not at all.
  EXPECT_EQ(Dump(service_), FreshDump("Failed to initialize PTP ep0: ENODEV: No such device"));

  // Endpoints stored by an earlier set-up survive a failed one.
  ASSERT_EQ(service_.init_endpoints(), 0);
  // The line includes the descriptor number, so the comparison below would also notice a replaced
  // endpoint.
  const std::string stored = DumpLine(service_, "    MTP:");
  kernel_.opens = {ENODEV};
  EXPECT_EQ(service_.init_endpoints(), ENODEV);
  EXPECT_EQ(DumpLine(service_, "    MTP:"), stored);
}

// The previous error would otherwise outlive the set-up that mended it.
// The service wrapped as the daemon program wraps it, called from loopback
// processes that carry the uids of the platform's callers.
class ServiceBinderTest : public ServiceTest {
 protected:
  void SetUp() override {
    // The service is a member of the fixture, so this pointer must not delete it; hence the empty
    // deleter. binder_ and service_ptr_ belong to the derived class and are destroyed before
    // service_, so neither outlives it.
    service_ptr_ = std::shared_ptr<MtpDaemonService>(&service_, [](MtpDaemonService*) {});
    binder_ = mtpd::IMtpDaemon::BnMtpDaemon::make(service_ptr_);
  }

  // Runs `body` with a proxy, in a process whose calls carry `uid`.
  template <typename F>
  void As(uid_t uid, F&& body) {
    // Every call makes a new loopback process, enters it, and looks at the service from there, so
    // that the service sees the given uid as its caller.
    const KBinderProcess process = KBinderTest_newProcess();
    KBinderTest_setIdentity(process, uid, 4242);
    const KBinderProcess previous = KBinderTest_enterProcess(process);
    SpIBinder remote =
        SpIBinder::adopt(KBinderTest_viewFrom(binder_->as_binder().get(), process));
    auto proxy = IMtpDaemon::try_from(remote);
    ASSERT_TRUE(proxy.ok());
    body(**proxy, remote.get());
    // Back to the process from before, so that later calls made by the test no longer carry this
    // uid.
    KBinderTest_enterProcess(previous);
  }

  std::shared_ptr<MtpDaemonService> service_ptr_;
  std::shared_ptr<IMtpDaemon> binder_;
};

TEST_F(ServiceBinderTest, OnlyRootAndTheSystemServerGetAnEndpoint) {
  ASSERT_EQ(service_.init_endpoints(), 0);
  const struct {
    uid_t uid;
    bool allowed;
  } cases[] = {{0, true}, {1000, true}, {1040, false}, {2000, false}, {1001, false},
               {10057, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uid);
    // The recorded mode shows whether a refused call changed anything.
    As(0, [](IMtpDaemon& daemon, KIBinder*) {
      ParcelFileDescriptor fd;
      ASSERT_TRUE(daemon.getControlFd(false, &fd).is_ok());
    });
    // Drops the lines of the set-up and of earlier cases, so a refusal must log exactly one line.
    log_.clear();
    As(c.uid, [&](IMtpDaemon& daemon, KIBinder*) {
      ParcelFileDescriptor fd;
      const Status status = daemon.getControlFd(true, &fd);
      EXPECT_EQ(status.is_ok(), c.allowed) << status.description();
      // A refused caller gets no descriptor at all, besides the error status.
      EXPECT_EQ(fd.ok(), c.allowed);
      if (!c.allowed) {
        EXPECT_EQ(status.exception_code(), EX_SECURITY);
        EXPECT_EQ(status.message(),
                  "Only system_server (KID_SYSTEM) or root may access IMtpDaemon");
        EXPECT_EQ(log_.lines(),
                  std::vector<std::string>{"E usbmtp_service::service: Unauthorized IMtpDaemon "
                                           "access from UID " + std::to_string(c.uid)});
      }
    });
    EXPECT_EQ(DumpLine(service_, "    Last requested mode:"),
              std::string("    Last requested mode: ") + (c.allowed ? "PTP" : "MTP"));
  }
}

// The dump is open to more callers than the endpoints: 1040 and 2000 are refused by getControlFd()
// but may dump.
TEST_F(ServiceBinderTest, DumpAdmitsFourUids) {
  const struct {
    uid_t uid;
    binder_status_t status;
  } cases[] = {{0, STATUS_OK},    {1000, STATUS_OK}, {1040, STATUS_OK},
               {2000, STATUS_OK}, {1001, STATUS_PERMISSION_DENIED},
               {10057, STATUS_PERMISSION_DENIED}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uid);
    log_.clear();
    // A new sink for each case, so the text read back comes from this caller alone.
    unique_fd sink(memfd_create("dump", MFD_CLOEXEC));
    As(c.uid, [&](IMtpDaemon&, KIBinder* remote) {
      EXPECT_EQ(KIBinder_dump(remote, sink.get(), nullptr, 0), c.status);
    });
    std::string text(4096, '\0');
    text.resize(static_cast<size_t>(pread(sink.get(), text.data(), text.size(), 0)));
    if (c.status == STATUS_OK) {
      EXPECT_EQ(text, FreshDump());
      EXPECT_TRUE(log_.lines().empty());
    } else {
      // The check comes before any output: a refused caller's sink stays empty.
      EXPECT_EQ(text, "");
      EXPECT_EQ(log_.lines(), std::vector<std::string>{"E usbmtp_service::service: Unauthorized "
                                                       "dump() attempt from UID " +
                                                       std::to_string(c.uid)});
    }
  }
}

TEST_F(ServiceBinderTest, DumpSinkThatCannotBeWrittenIsAnUnknownError) {
  unique_fd read_only(memfd_create("sink", MFD_CLOEXEC));
  // Opening the memfd again through /proc gives a separate, read-only open file, and a write to it
  // fails with EBADF. A plain duplicate would have kept the write access.
  unique_fd sink(open(("/proc/self/fd/" + std::to_string(read_only.get())).c_str(),
                      O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(sink.ok());
  // 2000 may dump, so the status comes from the failed write and not from the caller check.
  As(2000, [&](IMtpDaemon&, KIBinder* remote) {
    EXPECT_EQ(KIBinder_dump(remote, sink.get(), nullptr, 0), STATUS_UNKNOWN_ERROR);
  });
  EXPECT_EQ(log_.lines(), std::vector<std::string>{"E usbmtp_service::service: Failed to write "
                                                   "dump output: EBADF: Bad file descriptor"});
}

TEST_F(ServiceBinderTest, UninitializedEndpointThenASuccessfulCallClearsTheError) {
  // No set-up has run yet, so an admitted caller meets a missing endpoint. The interface reports
  // that as service-specific error 1.
  As(1000, [&](IMtpDaemon& daemon, KIBinder*) {
    ParcelFileDescriptor fd;
    const Status status = daemon.getControlFd(true, &fd);
    EXPECT_EQ(status.exception_code(), EX_SERVICE_SPECIFIC);
    EXPECT_EQ(status.service_specific_error(), 1);
    EXPECT_EQ(status.message(), "Control endpoint not initialized");
  });
  // The mode is recorded even though the request could not be met.
  EXPECT_EQ(DumpLine(service_, "    Last requested mode:"), "    Last requested mode: PTP");
  EXPECT_EQ(DumpLine(service_, "    Last error:"),
            "    Last error: Requested ep0 for PTP not initialized");
  EXPECT_EQ(log_.lines().back(),
            "E usbmtp_service::service: Requested ep0 for PTP not initialized");

  ASSERT_EQ(service_.init_endpoints(), 0);
  // The 0 lets the MTP open pass and ENOENT stops PTP, which records a new error while the pair
  // from the set-up before stays stored.
  kernel_.opens = {0, ENOENT};
  ASSERT_EQ(service_.init_endpoints(), ENOENT);  // an error again; the first endpoints stay
  As(1000, [&](IMtpDaemon& daemon, KIBinder*) {
    ParcelFileDescriptor fd;
    ASSERT_TRUE(daemon.getControlFd(false, &fd).is_ok());
    // The caller's duplicate is close-on-exec and on the stored endpoint.
    EXPECT_TRUE(fcntl(fd.get(), F_GETFD) & FD_CLOEXEC);
    // Written through the duplicate and read below through the stored descriptor: finding the 'Z'
    // there proves that both refer to the same file.
    ASSERT_EQ(pwrite(fd.get(), "Z", 1, 0), 1);
  });
  EXPECT_EQ(DumpLine(service_, "    Last error:"), "    Last error: None");
  // Entry 0 is the MTP endpoint of the first, successful set-up; the failed one opened another,
  // which must not have taken its place.
  EXPECT_EQ(DumpLine(service_, "    MTP:"),
            "    MTP: open (fd: " + std::to_string(kernel_.endpoints()[0].fd) + ")");
  char first = 0;
  ASSERT_EQ(pread(kernel_.endpoints()[0].fd, &first, 1, 0), 1);
  EXPECT_EQ(first, 'Z');
}

// The last error is the most recent failure: a later successful set-up
// leaves it, a refused caller leaves it, and only a caller served with an
// open endpoint clears it.
TEST_F(ServiceBinderTest, LastErrorStaysUntilACallerFindsTheEndpointOpen) {
  const std::string failure =
      "    Last error: Failed to initialize PTP ep0: ENOENT: No such file or directory";
  kernel_.opens = {0, ENOENT};
  ASSERT_EQ(service_.init_endpoints(), ENOENT);
  EXPECT_EQ(DumpLine(service_, "    Last error:"), failure);

  ASSERT_EQ(service_.init_endpoints(), 0);
  // The last endpoint opened is the PTP one of the second set-up. It is in place, yet the next
  // check still finds the old error.
  EXPECT_EQ(DumpLine(service_, "    PTP:"),
            "    PTP: open (fd: " + std::to_string(kernel_.endpoints().back().fd) + ")");
  EXPECT_EQ(DumpLine(service_, "    Last error:"), failure);

  As(2000, [&](IMtpDaemon& daemon, KIBinder*) {
    ParcelFileDescriptor fd;
    EXPECT_EQ(daemon.getControlFd(true, &fd).exception_code(), EX_SECURITY);
  });
  EXPECT_EQ(DumpLine(service_, "    Last error:"), failure);

  As(1000, [&](IMtpDaemon& daemon, KIBinder*) {
    ParcelFileDescriptor fd;
    EXPECT_TRUE(daemon.getControlFd(true, &fd).is_ok());
  });
  EXPECT_EQ(DumpLine(service_, "    Last error:"), "    Last error: None");
}

TEST_F(ServiceBinderTest, FailedDuplicationIsAnIoError) {
  ASSERT_EQ(service_.init_endpoints(), 0);
  // Scripted after the set-up, so the caller's duplicate is the one that fails.
  kernel_.dups = {EMFILE};
  As(0, [&](IMtpDaemon& daemon, KIBinder*) {
    ParcelFileDescriptor fd;
    const Status status = daemon.getControlFd(false, &fd);
    // 2 tells a failed duplication apart from 1, an endpoint that is not initialized.
    EXPECT_EQ(status.service_specific_error(), 2);
    EXPECT_EQ(status.message(), "Failed to dup fd");
  });
  EXPECT_EQ(DumpLine(service_, "    Last error:"),
            "    Last error: Failed to clone fd: EMFILE: Too many open files");
  // The mode is recorded before the duplication is tried, so it stays although the caller got
  // nothing.
  EXPECT_EQ(DumpLine(service_, "    Last requested mode:"), "    Last requested mode: MTP");
}

// The shell-command hook reaches the interface's default, which does
// nothing: no caller gets anything through it.
TEST_F(ServiceBinderTest, ShellCommandIsInert) {
  ASSERT_EQ(service_.init_endpoints(), 0);
  const std::string before = Dump(service_);
  int out_pipe[2];
  // The write end stays open in this process, so a blocking read of the empty pipe would hang;
  // with O_NONBLOCK it returns -1.
  ASSERT_EQ(pipe2(out_pipe, O_CLOEXEC | O_NONBLOCK), 0);
  unique_fd out_read(out_pipe[0]), out_write(out_pipe[1]);
  // Arguments that look like a real request, from a uid that getControlFd() refuses, to show that
  // the hook leads to no such call.
  const char* args[] = {"getControlFd", "ptp"};
  As(10057, [&](IMtpDaemon&, KIBinder* remote) {
    EXPECT_EQ(KBinderTest_shellCommand(remote, out_write.get(), out_write.get(), out_write.get(),
                                       args, 2),
              STATUS_OK);
  });
  char byte;
  EXPECT_EQ(read(out_read.get(), &byte, 1), -1);  // nothing was written
  // Comparing the whole dump covers the endpoints, the recorded mode and the last error together.
  EXPECT_EQ(Dump(service_), before);
  EXPECT_TRUE(log_.lines().size() == 3u);  // the set-up's info lines only
}

// Binder threads and the set-up run at once; each field has its own lock.
TEST_F(ServiceBinderTest, ConcurrentCallsAndSetUps) {
  std::atomic<bool> stop{false};
  std::thread setup([&] {
    // The scripts are empty, so every set-up must succeed, each replacing both endpoints while
    // callers may be duplicating them.
    for (int i = 0; i < 50; ++i) EXPECT_EQ(service_.init_endpoints(), 0);
    stop = true;
  });
  std::vector<std::thread> callers;
  for (uid_t uid : {0u, 1000u, 2000u}) {
    // uid is copied because the loop variable is gone before the thread ends. The rest is captured
    // by reference and lives until the joins below.
    callers.emplace_back([&, uid] {
      As(uid, [&](IMtpDaemon& daemon, KIBinder* remote) {
        unique_fd sink(memfd_create("dump", MFD_CLOEXEC));
        // A caller may find the flag already set and make no call at all; the test looks for races
        // and wrong answers, not for a number of calls.
        while (!stop) {
          ParcelFileDescriptor fd;
          // Root asks for PTP and the others for MTP, so both endpoints are in use while they are
          // being replaced.
          const Status status = daemon.getControlFd(uid == 0, &fd);
          // Before the first set-up the endpoint may not be there yet.
          EXPECT_TRUE(status.is_ok() || status.service_specific_error() == 1 ||
                      (uid == 2000 && status.exception_code() == EX_SECURITY));
          // All three uids may dump, so this must succeed at any moment, also before the first
          // set-up.
          EXPECT_EQ(KIBinder_dump(remote, sink.get(), nullptr, 0), STATUS_OK);
        }
      });
    });
  }
  // The set-up thread raises the flag that ends the callers' loops, so it finishes first and the
  // callers follow.
  setup.join();
  for (std::thread& t : callers) t.join();
  // The descriptor number depends on how the threads interleave, so only the presence of an
  // endpoint is checked.
  EXPECT_NE(DumpLine(service_, "    MTP:"), "    MTP: uninitialized");
}

}  // namespace
}  // namespace usbmtp_service
