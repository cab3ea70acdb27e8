// Owned and borrowed file descriptors.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <utility>

namespace korvane::base {

// Owns one descriptor and closes it exactly once: on destruction, on reset,
// or never after release(). Move-only.
class unique_fd {
 public:
  unique_fd() = default;
  explicit unique_fd(int fd) : fd_(fd) {}
  ~unique_fd() { reset(); }

  unique_fd(const unique_fd&) = delete;
  unique_fd& operator=(const unique_fd&) = delete;
  unique_fd(unique_fd&& other) noexcept : fd_(other.release()) {}
  unique_fd& operator=(unique_fd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }

  void reset(int new_fd = -1) {
    if (fd_ >= 0 && fd_ != new_fd) {
      int saved = errno;
      ::close(fd_);
      errno = saved;
    }
    fd_ = new_fd;
  }
  int release() { return std::exchange(fd_, -1); }
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  operator int() const { return fd_; }  // NOLINT: mirrors the platform type

 private:
  int fd_ = -1;
};

// A descriptor owned by someone else, for parameters.
class borrowed_fd {
 public:
  borrowed_fd(int fd) : fd_(fd) {}  // NOLINT: implicit by design
  borrowed_fd(const unique_fd& fd) : fd_(fd.get()) {}  // NOLINT
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_;
};

}  // namespace korvane::base
