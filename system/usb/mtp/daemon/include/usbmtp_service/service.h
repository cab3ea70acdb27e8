// The MTP daemon's service object: it opens and configures the FunctionFS
// control endpoints (ep0) of the MTP and PTP functions, keeps them open for
// its whole life, hands duplicates to the system service through
// IMtpDaemon::getControlFd and answers the binder dump hook.
//
// It implements IMtpDaemon of libusbmtp_stubs without linking that library
// (it uses only the interface's declarations, whose operations are all
// inline); the daemon program links both and wraps the object:
//
//   auto service = std::make_shared<MtpDaemonService>();
//   if (int error = service->init_endpoints(); error != 0) { ... }
//   auto binder = BnMtpDaemon::make(service);   // libusbmtp_stubs
//
// Binder threads call getControlFd and dump concurrently with each other
// and with init_endpoints; every field has a lock of its own, and no lock is
// held while an endpoint is opened, written or retried.
#pragma once

#include <stdint.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <korvane-base/unique_fd.h>
#include <usbmtp_stubs/ifgen/korvane/hardware/usb/mtpd.h>

#include "usbmtp_service/export.h"
#include "usbmtp_service/system_calls.h"

namespace usbmtp_service {

inline constexpr char kMtpEp0Path[] = "/dev/usb-ffs/mtp/ep0";
inline constexpr char kPtpEp0Path[] = "/dev/usb-ffs/ptp/ep0";

class USBMTP_EXPORT MtpDaemonService final
    : public usbmtp_stubs::ifgen::korvane::hardware::usb::mtpd::IMtpDaemon::IMtpDaemon {
 public:
  // Every field empty: no error, no endpoint, no mode.
  MtpDaemonService() : MtpDaemonService(SystemCalls::real()) {}
  explicit MtpDaemonService(SystemCalls& sys) : sys_(sys) {}
  MtpDaemonService(const MtpDaemonService&) = delete;
  MtpDaemonService& operator=(const MtpDaemonService&) = delete;
  ~MtpDaemonService() override;

  // Opens and configures the MTP endpoint, then the PTP endpoint; stores
  // both (closing the ones held before) only when both succeed. A failure
  // is recorded as the last error; a success leaves the last error as it
  // is (getControlFd clears it when it finds the endpoint open). Returns 0
  // or the errno of the set-up that failed.
  int init_endpoints();

  // Opens `path` and writes the blobs of the PTP (`ptp`) or MTP function,
  // retrying while the endpoint is busy or held by a stale owner, for at
  // most 250 ms from the first open. Returns 0 with `*ep0` set, or an errno.
  int open_ep0_and_setup_with_retry(const std::string& path, bool ptp,
                                    korvane::base::unique_fd* ep0);

  // Root and the system server only: a close-on-exec duplicate of the
  // stored endpoint of the PTP (`ptp`) or MTP function.
  binder_safe::Status getControlFd(bool ptp, binder_safe::ParcelFileDescriptor* ret) override;

  // The status text, for uids 0, 1000, 1040 and 2000; the arguments are
  // ignored. PERMISSION_DENIED for other callers, UNKNOWN_ERROR when `fd`
  // cannot be written.
  binder_safe::Status dump(int fd, const std::vector<std::string>& args) override;

  // Writes the status text to `fd`; returns 0 or the first write's errno.
  int dump_internal(int fd);

  // shell_command is not overridden: the interface's default does nothing.

 private:
  void record_error(std::string text);
  int write_line(int fd, const std::string& line);

  SystemCalls& sys_;
  std::mutex last_error_mutex_;
  std::optional<std::string> last_error_;
  std::mutex mtp_ep0_mutex_;
  korvane::base::unique_fd mtp_ep0_fd_;
  std::mutex ptp_ep0_mutex_;
  korvane::base::unique_fd ptp_ep0_fd_;
  std::mutex last_requested_mode_mutex_;
  const char* last_requested_mode_ = nullptr;  // "MTP", "PTP" or none
};

}  // namespace usbmtp_service
