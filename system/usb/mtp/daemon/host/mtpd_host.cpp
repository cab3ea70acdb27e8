// The MTP daemon program as the system runs it: it builds the service
// object, sets up the two control endpoints, wraps the object in the
// IMtpDaemon stub, registers it and serves binder calls. Here the callers
// are stand-in processes of the loopback transport: the system server,
// the shell and an app, each with the uid the platform gives it. It prints
// what each caller gets and ends with the daemon's dump.
//
//   mtpd_host        exit status 0 when both endpoints were set up
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include <korvane/binder_manager.h>
#include <korvane/binder_test.h>
#include <usbmtp_stubs/ifgen/korvane/hardware/usb/mtpd.h>

#include "korvane-logging/logging.h"
#include "usbmtp_service/service.h"
#include "usbmtp_service/system_calls.h"

namespace {

namespace mtpd = usbmtp_stubs::ifgen::korvane::hardware::usb::mtpd;
using binder_safe::ParcelFileDescriptor;
using binder_safe::SpIBinder;
using binder_safe::Status;
using IMtpDaemon = mtpd::IMtpDaemon::IMtpDaemon;

constexpr char kInstance[] = "korvane.hardware.usb.mtpd.IMtpDaemon/default";

// What the descriptor a caller received refers to.
std::string describe(const ParcelFileDescriptor& fd) {
  char link[64];
  const std::string proc = "/proc/self/fd/" + std::to_string(fd.get());
  const ssize_t n = readlink(proc.c_str(), link, sizeof(link) - 1);
  const int flags = fcntl(fd.get(), F_GETFD);
  return std::string(n > 0 ? link : "?", n > 0 ? static_cast<size_t>(n) : 1) +
         ((flags & FD_CLOEXEC) ? " (close-on-exec)" : "");
}

// A caller in a process of its own with `uid`: looks the daemon up by name
// and asks for an endpoint, then for the dump.
void act_as(const char* who, uid_t uid, bool ptp) {
  const KBinderProcess process = KBinderTest_newProcess();
  KBinderTest_setIdentity(process, uid, 5000 + static_cast<pid_t>(uid % 1000));
  const KBinderProcess previous = KBinderTest_enterProcess(process);
  auto daemon = IMtpDaemon::try_from(SpIBinder::adopt(KServiceManager_checkService(kInstance)));
  if (!daemon.ok()) {
    printf("%s: no daemon\n", who);
  } else {
    ParcelFileDescriptor ep0;
    const Status status = (*daemon)->getControlFd(ptp, &ep0);
    printf("%s (uid %u) getControlFd(%s): %s\n", who, uid, ptp ? "PTP" : "MTP",
           status.is_ok() ? describe(ep0).c_str() : status.description().c_str());
    fflush(stdout);
    const binder_status_t dumped = KIBinder_dump((*daemon)->as_binder().get(), STDOUT_FILENO,
                                                 nullptr, 0);
    printf("%s (uid %u) dump: %s\n", who, uid, Status::from_status(dumped).description().c_str());
  }
  fflush(stdout);
  KBinderTest_enterProcess(previous);
}

}  // namespace

int main() {
  korvane::logging::InitPlatformLogger(std::nullopt, korvane::logging::Level::Info);

  auto service = std::make_shared<usbmtp_service::MtpDaemonService>();
  if (int error = service->init_endpoints(); error != 0) {
    fprintf(stderr, "mtpd_host: init_endpoints: %s\n", usbmtp_service::errno_text(error).c_str());
    return 1;
  }
  std::shared_ptr<IMtpDaemon> daemon = mtpd::IMtpDaemon::BnMtpDaemon::make(service);
  if (KServiceManager_addService(daemon->as_binder().get(), kInstance) != STATUS_OK) {
    fprintf(stderr, "mtpd_host: cannot register %s\n", kInstance);
    return 1;
  }

  act_as("system_server", 1000, false);
  act_as("system_server", 1000, true);
  act_as("shell", 2000, false);
  act_as("app", 10057, true);
  return 0;
}
