// Test helper: the MTP daemon program among real processes. A
// service-manager daemon at a private socket path that every uid may
// reach, mtpd_host in a private mount namespace whose /dev holds the
// control endpoints as regular files, and callers started under any uid.
// Needs root (mount namespaces, other uids); everything it started is
// stopped when it goes.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <socket_world.h>
#include <usbmtp_stubs/ifgen/korvane/hardware/usb/mtpd.h>

namespace usbmtp_service::testing {

inline constexpr char kInstance[] = "korvane.hardware.usb.mtpd.IMtpDaemon/default";

using IMtpDaemon = usbmtp_stubs::ifgen::korvane::hardware::usb::mtpd::IMtpDaemon::IMtpDaemon;

class DaemonProcess {
 public:
  DaemonProcess() = default;
  ~DaemonProcess();
  DaemonProcess(const DaemonProcess&) = delete;
  DaemonProcess& operator=(const DaemonProcess&) = delete;

  // Starts the service manager, then mtpd_host with the endpoints of
  // `functions` ("mtp", "ptp"), under strace writing the calls that
  // `traced` names (strace's -e trace=) of its main thread to trace_path()
  // when it is not empty. True once the daemon is registered.
  bool Start(const std::vector<std::string>& functions, const std::string& traced = "");
  // Sends `signal` to the daemon and reaps it: its exit status, or -1 when
  // it did not exit.
  int Stop(int signal);

  // The daemon as this process (root) sees it, or null.
  std::shared_ptr<IMtpDaemon> Daemon() const;
  // The dump as this process (root) gets it.
  std::string Dump() const;
  // The daemon's pid, as its dump tells it.
  pid_t DaemonPid() const;
  // The number that the dump line starting with `prefix` ends in, as in
  // "    MTP: open (fd: 5)"; -1 when there is none.
  int DumpNumber(const std::string& prefix) const;

  // Runs `argv` (a program path first) to its end as `uid` (0: as root),
  // with standard output and error captured; its exit status.
  int Run(uid_t uid, const std::vector<std::string>& argv, std::string* out,
          std::string* err = nullptr);

  // What the daemon wrote to standard error (its log).
  std::string Log() const;
  std::string trace_path() const { return world_.dir() + "/mtpd.trace"; }

 private:
  korvane::binder::testing::SocketWorld world_;
  pid_t child_ = -1;  // mtpd_host, or strace over it
  pid_t daemon_pid_ = -1;
};

// The fixture of the program's tests: skipped without root.
class DaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) {
      GTEST_SKIP() << "needs root: the daemon runs in a private mount namespace with /dev on a "
                      "tmpfs, and callers run under other uids (CI runs as root)";
    }
  }

  DaemonProcess daemon_;
};

// The program paths.
const char* MtpdHostProgram();
const char* MtpdCallerProgram();
const char* SvccmdProgram();

}  // namespace usbmtp_service::testing
