// The MTP daemon program: it builds the service object, sets up the two
// control endpoints, wraps the object in the IMtpDaemon stub, registers it
// with the service manager as
// "korvane.hardware.usb.mtpd.IMtpDaemon/default" and serves binder calls
// from other processes until SIGTERM or SIGINT. Callers are checked by the
// credentials of their process.
//
//   mtpd_host
//
// Exit status: 0 after a stop by signal (the service object, and with it
// both endpoints, closed first); 1 when there is no service manager or the
// registration fails. A failed endpoint set-up does not stop the daemon: it
// serves all the same, so the system service gets ERROR_UNINITIALIZED
// rather than no daemon, and the dump shows the failure.
#include <signal.h>
#include <pthread.h>

#include <memory>
#include <string>
#include <vector>

#include <binder/IServiceManager.h>
#include <korvane/binder_manager.h>
#include <usbmtp_stubs/ifgen/korvane/hardware/usb/mtpd.h>

#include "korvane-logging/logging.h"
#include "usbmtp_service/service.h"
#include "usbmtp_service/system_calls.h"

namespace {

namespace mtpd = usbmtp_stubs::ifgen::korvane::hardware::usb::mtpd;
using binder_safe::ParcelFileDescriptor;
using binder_safe::Status;
using IMtpDaemon = mtpd::IMtpDaemon::IMtpDaemon;
using usbmtp_service::MtpDaemonService;

constexpr char kInstance[] = "korvane.hardware.usb.mtpd.IMtpDaemon/default";
constexpr const char* kLogTarget = "mtpd_host";

// What the stub serves: the service while the daemon runs. The program
// holds the only owning reference, so at a stop the service object (and its
// endpoints) goes at once, or when the last call in progress returns,
// although the platform keeps the binder itself for as long as peers hold
// it. Calls that come after the stop find the daemon gone.
class ServedDaemon final : public IMtpDaemon {
 public:
  explicit ServedDaemon(std::weak_ptr<MtpDaemonService> service) : service_(std::move(service)) {}

  Status getControlFd(bool ptp, ParcelFileDescriptor* ret) override {
    std::shared_ptr<MtpDaemonService> service = service_.lock();
    return service ? service->getControlFd(ptp, ret)
                   : Status::from_status(binder_safe::DEAD_OBJECT);
  }
  Status dump(int fd, const std::vector<std::string>& args) override {
    std::shared_ptr<MtpDaemonService> service = service_.lock();
    return service ? service->dump(fd, args) : Status::from_status(binder_safe::DEAD_OBJECT);
  }

 private:
  const std::weak_ptr<MtpDaemonService> service_;
};

}  // namespace

int main() {
  // The stop signals are taken by sigwait below; blocked before any binder
  // thread starts, so that every thread inherits the mask.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);  // a dump reader that has gone is an error, not a death

  korvane::logging::InitPlatformLogger("mtpd", korvane::logging::Level::Info);

  auto service = std::make_shared<MtpDaemonService>();
  if (int error = service->init_endpoints(); error != 0) {
    KLOG_WARN(kLogTarget, "Serving without control endpoints: {}",
              usbmtp_service::errno_text(error));
  }

  if (korvane::defaultServiceManager() == nullptr) {
    KLOG_ERROR(kLogTarget, "No service manager");
    return 1;
  }
  std::shared_ptr<IMtpDaemon> binder =
      mtpd::IMtpDaemon::BnMtpDaemon::make(std::make_shared<ServedDaemon>(service));
  if (binder_status_t status = KServiceManager_addService(binder->as_binder().get(), kInstance);
      status != STATUS_OK) {
    KLOG_ERROR(kLogTarget, "Cannot register {}: {}", kInstance,
               Status::from_status(status).description());
    return 1;
  }
  KLOG_INFO(kLogTarget, "Serving {}", kInstance);

  int signal_number = 0;
  while (sigwait(&stop, &signal_number) != 0) {
  }
  KLOG_INFO(kLogTarget, "Stopping on {}", signal_number == SIGTERM ? "SIGTERM" : "SIGINT");
  service.reset();  // closes both endpoints
  binder.reset();
  return 0;
}
