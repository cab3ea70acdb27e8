// A stand-in for the kernel behind the MTP daemon service: endpoints that
// refuse, stall, take part of a write or vanish, on a clock that moves only
// when the service sleeps. Test-only.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "usbmtp_service/system_calls.h"

namespace usbmtp_service::testing {

class FakeKernel : public SystemCalls {
 public:
  // What the next write does (writes past the script pass through whole).
  struct Write {
    int error = 0;       // fail with this errno
    ssize_t count = -1;  // else report this many bytes written (-1: all)
  };

  // Scripts, consumed in order: an open or dup with 0 (or none left)
  // succeeds, otherwise fails with that errno.
  std::deque<int> opens;
  std::deque<Write> writes;
  std::deque<int> dups;

  // Every endpoint opened, with the bytes written to it, in order.
  struct Endpoint {
    std::string path;
    int fd;
    std::string data;
  };

  int open(const char* path, int flags) override {
    std::lock_guard<std::mutex> lock(mutex_);
    opened_paths_.push_back(path);
    if (int error = take(opens); error != 0) {
      errno = error;
      return -1;
    }
    // A memfd stands in for the endpoint: a real descriptor to own and close.
    const int fd = memfd_create("ep0", (flags & O_CLOEXEC) ? MFD_CLOEXEC : 0);
    endpoints_.push_back({path, fd, ""});
    return fd;
  }

  ssize_t write(int fd, const void* data, size_t size) override {
    std::lock_guard<std::mutex> lock(mutex_);
    Write next;
    if (!writes.empty()) {
      next = writes.front();
      writes.pop_front();
    }
    write_sizes_.push_back(size);
    if (next.error != 0) {
      errno = next.error;
      return -1;
    }
    const size_t count = next.count < 0 ? size : static_cast<size_t>(next.count);
    for (Endpoint& e : endpoints_) {
      if (e.fd == fd) e.data.append(static_cast<const char*>(data), count);
    }
    const ssize_t n = ::write(fd, data, count);
    return n < 0 ? n : static_cast<ssize_t>(count);
  }

  int dup_cloexec(int fd) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (int error = take(dups); error != 0) {
        errno = error;
        return -1;
      }
    }
    return SystemCalls::dup_cloexec(fd);
  }

  int64_t monotonic_ns() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return now_ns_;
  }
  void sleep_ns(int64_t ns) override {
    std::lock_guard<std::mutex> lock(mutex_);
    sleeps_.push_back(ns);
    now_ns_ += ns;
  }

  std::vector<std::string> opened_paths() {
    std::lock_guard<std::mutex> lock(mutex_);
    return opened_paths_;
  }
  std::vector<Endpoint> endpoints() {
    std::lock_guard<std::mutex> lock(mutex_);
    return endpoints_;
  }
  std::vector<size_t> write_sizes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return write_sizes_;
  }
  std::vector<int64_t> sleeps() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sleeps_;
  }

 private:
  static int take(std::deque<int>& script) {
    if (script.empty()) return 0;
    const int next = script.front();
    script.pop_front();
    return next;
  }

  std::mutex mutex_;
  int64_t now_ns_ = 1'000'000'000;
  std::vector<std::string> opened_paths_;
  std::vector<Endpoint> endpoints_;
  std::vector<size_t> write_sizes_;
  std::vector<int64_t> sleeps_;
};

}  // namespace usbmtp_service::testing
