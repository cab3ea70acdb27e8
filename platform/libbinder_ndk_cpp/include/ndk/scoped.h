// Owning handles over the binder C API: status objects, parcels, strong
// binder references and file descriptors. Each owns exactly one thing and
// releases it when destroyed or replaced.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>
#include <unistd.h>

#include <string>
#include <utility>

#include <korvane/binder_ibinder.h>
#include <korvane/binder_parcel.h>
#include <korvane/binder_status.h>

namespace ndk {

// Stops the process on a broken invariant; `message` is the text a crash
// report shows.
[[noreturn]] inline void fatal(const char* message) {
  fprintf(stderr, "%s\n", message);
  syslog(LOG_CRIT, "%s", message);
  abort();
}

// An owned KStatus; null stands for OK.
class ScopedKStatus {
 public:
  ScopedKStatus() = default;
  explicit ScopedKStatus(KStatus* status) : status_(status) {}
  ScopedKStatus(ScopedKStatus&& other) noexcept : status_(std::exchange(other.status_, nullptr)) {}
  ScopedKStatus& operator=(ScopedKStatus&& other) noexcept {
    if (this != &other) set(std::exchange(other.status_, nullptr));
    return *this;
  }
  ScopedKStatus(const ScopedKStatus&) = delete;
  ScopedKStatus& operator=(const ScopedKStatus&) = delete;
  ~ScopedKStatus() { set(nullptr); }

  static ScopedKStatus ok() { return ScopedKStatus(); }
  static ScopedKStatus fromStatus(binder_status_t status) {
    return ScopedKStatus(status == STATUS_OK ? nullptr : KStatus_fromStatus(status));
  }
  static ScopedKStatus fromExceptionCode(binder_exception_t exception) {
    return ScopedKStatus(exception == EX_NONE ? nullptr : KStatus_fromExceptionCode(exception));
  }
  static ScopedKStatus fromExceptionCodeWithMessage(binder_exception_t exception, const char* message) {
    return ScopedKStatus(KStatus_fromExceptionCodeWithMessage(exception, message));
  }
  static ScopedKStatus fromServiceSpecificError(int32_t error) {
    return ScopedKStatus(KStatus_fromServiceSpecificError(error));
  }
  static ScopedKStatus fromServiceSpecificErrorWithMessage(int32_t error, const char* message) {
    return ScopedKStatus(KStatus_fromServiceSpecificErrorWithMessage(error, message));
  }

  bool isOk() const { return status_ == nullptr || KStatus_isOk(status_); }
  binder_exception_t getExceptionCode() const {
    return status_ == nullptr ? EX_NONE : KStatus_getExceptionCode(status_);
  }
  int32_t getServiceSpecificError() const {
    return status_ == nullptr ? 0 : KStatus_getServiceSpecificError(status_);
  }
  // The transport status of a transaction error, else STATUS_OK.
  binder_status_t getStatus() const { return status_ == nullptr ? STATUS_OK : KStatus_getStatus(status_); }
  const char* getMessage() const { return status_ == nullptr ? "" : KStatus_getMessage(status_); }
  std::string getDescription() const {
    if (status_ == nullptr) return "OK";
    const char* text = KStatus_getDescription(status_);
    std::string out = text;
    KStatus_deleteDescription(text);
    return out;
  }
  // The status object to hand to the C API; a new OK one for OK.
  const KStatus* get() {
    if (status_ == nullptr) status_ = KStatus_newOk();
    return status_;
  }
  void set(KStatus* status) {
    if (status_ != nullptr) KStatus_delete(status_);
    status_ = status;
  }

 private:
  KStatus* status_ = nullptr;
};

// An owned parcel.
class ScopedKParcel {
 public:
  ScopedKParcel() = default;
  explicit ScopedKParcel(KParcel* parcel) : parcel_(parcel) {}
  ScopedKParcel(ScopedKParcel&& other) noexcept : parcel_(std::exchange(other.parcel_, nullptr)) {}
  ScopedKParcel& operator=(ScopedKParcel&& other) noexcept {
    if (this != &other) reset(std::exchange(other.parcel_, nullptr));
    return *this;
  }
  ScopedKParcel(const ScopedKParcel&) = delete;
  ScopedKParcel& operator=(const ScopedKParcel&) = delete;
  ~ScopedKParcel() { reset(); }

  KParcel* get() const { return parcel_; }
  KParcel* release() { return std::exchange(parcel_, nullptr); }
  // Where the C API hands over a new parcel (KIBinder_prepareTransaction,
  // KIBinder_transact): the old one is deleted first.
  KParcel** getR() {
    reset();
    return &parcel_;
  }
  void reset(KParcel* parcel = nullptr) {
    if (parcel_ != nullptr) KParcel_delete(parcel_);
    parcel_ = parcel;
  }

 private:
  KParcel* parcel_ = nullptr;
};

// One strong reference to a binder (or null). The constructor and set()
// adopt the reference they are given; copies take one of their own.
class SpKIBinder {
 public:
  SpKIBinder() = default;
  explicit SpKIBinder(KIBinder* binder) : binder_(binder) {}
  SpKIBinder(std::nullptr_t) {}
  SpKIBinder(const SpKIBinder& other) : binder_(other.binder_) {
    if (binder_ != nullptr) KIBinder_incStrong(binder_);
  }
  SpKIBinder(SpKIBinder&& other) noexcept : binder_(std::exchange(other.binder_, nullptr)) {}
  SpKIBinder& operator=(const SpKIBinder& other) {
    if (this != &other) {
      if (other.binder_ != nullptr) KIBinder_incStrong(other.binder_);
      set(other.binder_);
    }
    return *this;
  }
  SpKIBinder& operator=(SpKIBinder&& other) noexcept {
    if (this != &other) set(std::exchange(other.binder_, nullptr));
    return *this;
  }
  ~SpKIBinder() { set(nullptr); }

  KIBinder* get() const { return binder_; }
  // Gives up the reference without releasing it.
  KIBinder* release() { return std::exchange(binder_, nullptr); }
  // Adopts `binder` and releases the old one. The holder is not for
  // concurrent replacement: a change seen while the old reference was being
  // released means two threads raced on it.
  void set(KIBinder* binder) {
    KIBinder* old = *const_cast<KIBinder* volatile*>(&binder_);
    if (old != nullptr) KIBinder_decStrong(old);
    if (old != *const_cast<KIBinder* volatile*>(&binder_)) fatal("Race detected.");
    binder_ = binder;
  }
  // Where the C API hands over a new reference (KParcel_readStrongBinder).
  KIBinder** getR() {
    set(nullptr);
    return &binder_;
  }
  explicit operator bool() const { return binder_ != nullptr; }
  bool operator==(const SpKIBinder& other) const { return binder_ == other.binder_; }

 private:
  KIBinder* binder_ = nullptr;
};

// Owns one descriptor (-1 for none) and closes it when destroyed or
// replaced. A failing close is logged and otherwise ignored: there is
// nothing left to do with the descriptor.
class ScopedFileDescriptor {
 public:
  ScopedFileDescriptor() = default;
  explicit ScopedFileDescriptor(int fd) : fd_(fd) {}
  ScopedFileDescriptor(ScopedFileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  ScopedFileDescriptor& operator=(ScopedFileDescriptor&& other) noexcept {
    if (this != &other) set(std::exchange(other.fd_, -1));
    return *this;
  }
  ScopedFileDescriptor(const ScopedFileDescriptor&) = delete;
  ScopedFileDescriptor& operator=(const ScopedFileDescriptor&) = delete;
  ~ScopedFileDescriptor() { set(-1); }

  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void set(int fd) {
    if (fd_ >= 0 && close(fd_) != 0) {
      syslog(LOG_ERR, "Could not close FD %d: %s", fd_, strerror(errno));
    }
    fd_ = fd;
  }
  // A close-on-exec duplicate (holding -1 when the descriptor is -1 or the
  // duplicate cannot be made).
  ScopedFileDescriptor dup() const {
    return ScopedFileDescriptor(fd_ >= 0 ? fcntl(fd_, F_DUPFD_CLOEXEC, 0) : -1);
  }
  bool operator==(const ScopedFileDescriptor& other) const { return fd_ == other.fd_; }

 private:
  int fd_ = -1;
};

}  // namespace ndk
