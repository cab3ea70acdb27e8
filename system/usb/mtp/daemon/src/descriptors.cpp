/*
 * Hands one function's descriptors and then the shared strings to an open ep0, stopping at the
 * first step that fails. The write helper returns a count or a negated errno, so one signed value
 * lets the caller tell a refusal of the V2 format, another failure and a short count apart.
 */
#include "usbmtp_service/descriptors.h"

#include <errno.h>

#include "korvane-logging/logging.h"

namespace usbmtp_service {
namespace {

constexpr const char* kLogTarget = "usbmtp_service::descriptors";

// One write of the whole blob, repeated on EINTR only. Returns the count
// written, or -errno.
template <size_t N>
ssize_t write_blob(SystemCalls& sys, int fd, const std::array<uint8_t, N>& blob) {
  for (;;) {
    const ssize_t n = sys.write(fd, blob.data(), blob.size());
    if (n >= 0) return n;
    // The errno leaves as a negative number at once, before any logging call could change it.
    if (errno != EINTR) return -errno;
  }
}

}  // namespace

int write_descriptors_and_strings(int ep0, bool ptp, SystemCalls& sys) {
  const V2Descriptors& v2 = ptp ? kPtpV2Descriptors : kMtpV2Descriptors;
  const ssize_t v2_written = write_blob(sys, ep0, v2);
  // EINVAL alone leads to the V1 blob, 76 bytes instead of 171, which has the full-speed and
  // high-speed sets but neither the super-speed set nor the OS descriptor. After a complete V1
  // write control goes on to the strings, just as after V2.
  if (v2_written == -EINVAL) {
    KLOG_INFO(kLogTarget, "Writing V2 descriptors failed (EINVAL): falling back to V1 format");
    const V1Descriptors& v1 = ptp ? kPtpV1Descriptors : kMtpV1Descriptors;
    const ssize_t v1_written = write_blob(sys, ep0, v1);
    if (v1_written < 0) {
      KLOG_ERROR(kLogTarget, "Writing V1 descriptors failed: {}", errno_text(-v1_written));
      return static_cast<int>(-v1_written);
    }
    if (static_cast<size_t>(v1_written) != v1.size()) {
      KLOG_ERROR(kLogTarget, "Partial write of V1 descriptors ({} of {} bytes)", v1_written,
                 v1.size());
      return EIO;
    }
  } else if (v2_written < 0) {
    KLOG_ERROR(kLogTarget, "Writing V2 descriptors failed: {}", errno_text(-v2_written));
    return static_cast<int>(-v2_written);
  } else if (static_cast<size_t>(v2_written) != v2.size()) {
    // A short write is not retried and does not lead to the V1 format.
    KLOG_ERROR(kLogTarget, "Partial write of V2 descriptors ({} of {} bytes)", v2_written,
               v2.size());
    KLOG_ERROR(kLogTarget, "Writing V2 descriptors failed: {}", errno_text(EIO));
    return EIO;
  }

  // FunctionFS takes the strings only after the descriptors, on the same open endpoint, so this
  // write must stay second.
  const ssize_t strings_written = write_blob(sys, ep0, kFunctionStrings);
  if (strings_written < 0) {
    KLOG_ERROR(kLogTarget, "Writing FunctionFS strings failed: {}", errno_text(-strings_written));
    return static_cast<int>(-strings_written);
  }
  if (static_cast<size_t>(strings_written) != kFunctionStrings.size()) {
    KLOG_ERROR(kLogTarget, "Partial write of FunctionFS strings ({} of {} bytes)",
               strings_written, kFunctionStrings.size());
    return EIO;
  }
  return 0;
}

}  // namespace usbmtp_service
