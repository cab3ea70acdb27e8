// The kernel calls the MTP daemon service makes, behind one seam so that
// tests can stand in for FunctionFS endpoints that refuse, stall or go
// away. Results follow the C library: -1 with errno set on failure.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <string>

#include "usbmtp_service/export.h"

namespace usbmtp_service {

class USBMTP_EXPORT SystemCalls {
 public:
  virtual ~SystemCalls();

  virtual int open(const char* path, int flags);
  virtual ssize_t write(int fd, const void* data, size_t size);
  // A duplicate with close-on-exec set.
  virtual int dup_cloexec(int fd);
  virtual int64_t monotonic_ns();
  virtual void sleep_ns(int64_t ns);

  // The process's own kernel.
  static SystemCalls& real();
};

// How log lines and recorded errors show an errno: "EBUSY: Device or
// resource busy".
USBMTP_EXPORT std::string errno_text(int error);

}  // namespace usbmtp_service
