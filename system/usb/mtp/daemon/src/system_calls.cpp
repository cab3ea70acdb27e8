/*
 * Passes each operation straight to the C library and leaves errno as that call set it, which the
 * service relies on for its retry decisions.
 */
#include "usbmtp_service/system_calls.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

namespace usbmtp_service {

SystemCalls::~SystemCalls() = default;

int SystemCalls::open(const char* path, int flags) { return ::open(path, flags); }

ssize_t SystemCalls::write(int fd, const void* data, size_t size) {
  return ::write(fd, data, size);
}

int SystemCalls::dup_cloexec(int fd) { return fcntl(fd, F_DUPFD_CLOEXEC, 0); }

int64_t SystemCalls::monotonic_ns() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

void SystemCalls::sleep_ns(int64_t ns) {
  // Splits the span into seconds and the rest: 25,000,000 ns becomes 0 s and 25,000,000 ns. When a
  // signal interrupts the sleep, nanosleep stores the remaining time in the same variable, so the
  // loop sleeps only what is left.
  timespec left{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

SystemCalls& SystemCalls::real() {
  static SystemCalls* const calls = new SystemCalls();  // never freed
  return *calls;
}

std::string errno_text(int error) {
  // The name is null for a number the C library does not know; the description then stands alone.
  const char* name = strerrorname_np(error);
  const std::string description = strerror(error);
  return name != nullptr ? std::string(name) + ": " + description : description;
}

}  // namespace usbmtp_service
