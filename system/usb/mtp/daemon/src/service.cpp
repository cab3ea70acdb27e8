/*
 * Brings up both control endpoints and serves them to binder callers. Set-up opens an endpoint,
 * writes its blobs and starts over with a fresh descriptor while the failure looks temporary; the
 * results reach the fields only when both functions are ready. From then on a permitted caller
 * gets a duplicate, while the stored descriptor stays with the service. Failures on these paths
 * end up in the last-error text, which the status dump prints beside the endpoints and the last
 * requested mode.
 */
#include "usbmtp_service/service.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "korvane-logging/logging.h"
#include "usbmtp_service/descriptors.h"

namespace usbmtp_service {
namespace {

namespace mtpd = usbmtp_stubs::ifgen::korvane::hardware::usb::mtpd;
using ErrorCode = mtpd::IMtpDaemon::MtpdErrorCode::MtpdErrorCode;
using binder_safe::ParcelFileDescriptor;
using binder_safe::Status;
using korvane::base::unique_fd;

constexpr const char* kLogTarget = "usbmtp_service::service";
// With a pause of 25 ms between attempts, the 250 ms window leaves room for about ten retries when
// the calls themselves return quickly.
constexpr int64_t kRetryWindowNs = 250'000'000;
constexpr int64_t kRetryDelayNs = 25'000'000;

constexpr uid_t kRootUid = 0;
constexpr uid_t kSystemUid = 1000;
// Wider than the check in getControlFd: uids 1040 and 2000 may read the status text but are
// refused the endpoint itself.
constexpr uid_t kDumpUids[] = {0, 1000, 1040, 2000};

bool may_dump(uid_t uid) {
  for (uid_t allowed : kDumpUids) {
    if (uid == allowed) return true;
  }
  return false;
}

}  // namespace

MtpDaemonService::~MtpDaemonService() = default;

// Takes last_error_mutex_ itself, so a caller must not already hold it. getControlFd calls this
// with an endpoint mutex held, which fixes the lock order as endpoint first, error second. The
// text is logged before it is moved into the field.
void MtpDaemonService::record_error(std::string text) {
  KLOG_ERROR(kLogTarget, "{}", text);
  std::lock_guard<std::mutex> lock(last_error_mutex_);
  last_error_ = std::move(text);
}

int MtpDaemonService::init_endpoints() {
  KLOG_INFO(kLogTarget, "Initializing MTP and PTP control endpoints (ep0)...");
  // Both descriptors live in locals until the second set-up has succeeded, so a failure of either
  // function leaves the stored pair from an earlier call untouched.
  unique_fd mtp;
  if (int error = open_ep0_and_setup_with_retry(kMtpEp0Path, false, &mtp); error != 0) {
    record_error(korvane::fmt::format("Failed to initialize MTP ep0: {}", errno_text(error)));
    return error;
  }
  KLOG_INFO(kLogTarget, "Successfully initialized MTP ep0");
  unique_fd ptp;
  if (int error = open_ep0_and_setup_with_retry(kPtpEp0Path, true, &ptp); error != 0) {
    record_error(korvane::fmt::format("Failed to initialize PTP ep0: {}", errno_text(error)));
    return error;  // `mtp` closes here
  }
  KLOG_INFO(kLogTarget, "Successfully initialized PTP ep0");
  {
    // The two fields are replaced under separate locks, so a binder thread running in between can
    // see the new MTP endpoint beside the old PTP one.
    std::lock_guard<std::mutex> lock(mtp_ep0_mutex_);
    mtp_ep0_fd_ = std::move(mtp);  // closes the one held before
  }
  {
    std::lock_guard<std::mutex> lock(ptp_ep0_mutex_);
    ptp_ep0_fd_ = std::move(ptp);
  }
  // The last error stays: the dump shows it until a caller is served.
  return 0;
}

int MtpDaemonService::open_ep0_and_setup_with_retry(const std::string& path, bool ptp,
                                                    unique_fd* ep0) {
  // The deadline is set once and shared by both kinds of retry, so a busy open followed by a stale
  // holder does not get a second window. It is tested before the pause, not after it: an attempt
  // that fails at 240 ms still sleeps and tries once more at about 265 ms.
  const int64_t deadline = sys_.monotonic_ns() + kRetryWindowNs;
  int32_t attempt = 0;  // one count for busy opens and stale holders
  for (;;) {
    unique_fd fd(sys_.open(path.c_str(), O_RDWR | O_CLOEXEC));
    if (!fd.ok()) {
      // Copied right away, because the clock and logging calls below may overwrite errno.
      const int error = errno;
      // An interrupted open is repeated at once, without a pause, a count or a look at the
      // deadline.
      if (error == EINTR) continue;
      if (error == EBUSY && sys_.monotonic_ns() < deadline) {
        ++attempt;
        KLOG_WARN(kLogTarget, "{} returned EBUSY (attempt {}), retrying in 25ms...", path,
                  attempt);
        sys_.sleep_ns(kRetryDelayNs);
        continue;
      }
      KLOG_ERROR(kLogTarget, "Failed to open {}: {}", path, errno_text(error));
      return error;
    }
    const int error = write_descriptors_and_strings(fd.get(), ptp, sys_);
    if (error == 0) {
      *ep0 = std::move(fd);
      return 0;
    }
    // ESRCH and EIDRM: a previous holder of the function is still going
    // away; open the endpoint anew once it has.
    if ((error == ESRCH || error == EIDRM) && sys_.monotonic_ns() < deadline) {
      ++attempt;
      KLOG_WARN(kLogTarget,
                "Writing descriptors to {} returned {} (stale holder, attempt {}), retrying in "
                "25ms...",
                path, errno_text(error), attempt);
      // Closes the endpoint before the pause. Left to the end of the loop body, the close would
      // come only after the sleep, and this process would keep the endpoint open while it waits
      // for the other holder to go.
      fd.reset();
      sys_.sleep_ns(kRetryDelayNs);
      continue;
    }
    KLOG_ERROR(kLogTarget, "Failed to write descriptors to {}: {}", path, errno_text(error));
    return error;
  }
}

Status MtpDaemonService::getControlFd(bool ptp, ParcelFileDescriptor* ret) {
  const uid_t uid = binder_safe::get_calling_uid();
  if (uid != kRootUid && uid != kSystemUid) {
    KLOG_ERROR(kLogTarget, "Unauthorized IMtpDaemon access from UID {}", uid);
    return Status::from_exception(
        EX_SECURITY, "Only system_server (KID_SYSTEM) or root may access IMtpDaemon");
  }
  const char* mode = ptp ? "PTP" : "MTP";
  {
    // Recorded before the endpoint is looked at, so the dump names the mode even when the request
    // then fails; a caller refused above leaves no trace here.
    std::lock_guard<std::mutex> lock(last_requested_mode_mutex_);
    last_requested_mode_ = mode;
  }
  // Held until the duplicate exists. Without it init_endpoints could replace and close the stored
  // descriptor between the check and the dup, and the number could by then belong to another file.
  std::lock_guard<std::mutex> endpoint_lock(ptp ? ptp_ep0_mutex_ : mtp_ep0_mutex_);
  const unique_fd& stored = ptp ? ptp_ep0_fd_ : mtp_ep0_fd_;
  if (!stored.ok()) {
    record_error(korvane::fmt::format("Requested ep0 for {} not initialized", mode));
    return Status::from_service_specific(static_cast<int32_t>(ErrorCode::ERROR_UNINITIALIZED),
                                         "Control endpoint not initialized");
  }
  {
    // An open endpoint clears the old error before the duplication is tried, so if that fails, its
    // own message is the one that remains.
    std::lock_guard<std::mutex> lock(last_error_mutex_);
    last_error_.reset();
  }
  unique_fd duplicate(sys_.dup_cloexec(stored.get()));
  if (!duplicate.ok()) {
    const int error = errno;
    record_error(korvane::fmt::format("Failed to clone fd: {}", errno_text(error)));
    return Status::from_service_specific(static_cast<int32_t>(ErrorCode::ERROR_IO_FAILED),
                                         "Failed to dup fd");
  }
  *ret = ParcelFileDescriptor(std::move(duplicate));
  return Status::ok();
}

Status MtpDaemonService::dump(int fd, const std::vector<std::string>&) {
  const uid_t uid = binder_safe::get_calling_uid();
  if (!may_dump(uid)) {
    KLOG_ERROR(kLogTarget, "Unauthorized dump() attempt from UID {}", uid);
    return Status::from_status(binder_safe::PERMISSION_DENIED);
  }
  if (int error = dump_internal(fd); error != 0) {
    KLOG_ERROR(kLogTarget, "Failed to write dump output: {}", errno_text(error));
    return Status::from_status(binder_safe::UNKNOWN_ERROR);
  }
  return Status::ok();
}

// Appends the newline and keeps writing until the whole line is out, since a pipe or socket may
// accept only part of it. For "  Control ep0:", 15 bytes with the newline, a first write of 6
// leaves 9 to send from offset 6.
int MtpDaemonService::write_line(int fd, const std::string& text) {
  const std::string line = text + "\n";
  size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = sys_.write(fd, line.data() + done, line.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // A write that takes nothing without an error would otherwise make this loop spin forever.
    if (n == 0) return EIO;
    done += static_cast<size_t>(n);
  }
  return 0;
}

int MtpDaemonService::dump_internal(int fd) {
  // One lock at a time, in the order MTP, PTP, mode, error: the text is not
  // one atomic snapshot, and no lock is held while another is taken.
  std::string mtp, ptp, mode, error;
  {
    std::lock_guard<std::mutex> lock(mtp_ep0_mutex_);
    mtp = mtp_ep0_fd_.ok() ? korvane::fmt::format("    MTP: open (fd: {})", mtp_ep0_fd_.get())
                           : "    MTP: uninitialized";
  }
  {
    std::lock_guard<std::mutex> lock(ptp_ep0_mutex_);
    ptp = ptp_ep0_fd_.ok() ? korvane::fmt::format("    PTP: open (fd: {})", ptp_ep0_fd_.get())
                           : "    PTP: uninitialized";
  }
  {
    std::lock_guard<std::mutex> lock(last_requested_mode_mutex_);
    mode = korvane::fmt::format("    Last requested mode: {}",
                                last_requested_mode_ ? last_requested_mode_ : "None");
  }
  {
    std::lock_guard<std::mutex> lock(last_error_mutex_);
    error = "    Last error: " + (last_error_ ? *last_error_ : std::string("None"));
  }
  // All values are copied into strings before the first write, so a slow reader of the dump cannot
  // block getControlFd or init_endpoints on a mutex.
  const std::string lines[] = {
      "MTP Daemon Status:",
      korvane::fmt::format("  Daemon PID: {}", static_cast<uint32_t>(getpid())),
      "  Control ep0:",
      mtp,
      ptp,
      "  Session state:",
      mode,
      error,
  };
  // Stops at the first line that fails, so the reader may be left with only the beginning of the
  // text.
  for (const std::string& line : lines) {
    if (int failure = write_line(fd, line); failure != 0) return failure;
  }
  return 0;
}

}  // namespace usbmtp_service
