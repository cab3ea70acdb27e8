// The platform objects of the table-of-operations face: parcels, binder
// references, owned descriptors and persistable bundles.
#pragma once

#include <stdint.h>

#include <utility>

#include <korvane-base/unique_fd.h>
#include <korvane/binder_ndk.h>

#include "binder_safe/status.h"

namespace binder_safe {

// A parcel this layer reads or writes but does not own. Reads take a const
// Parcel: they move only the data position, as the platform's reads do.
class Parcel {
 public:
  explicit Parcel(KParcel* parcel) : parcel_(parcel) {}
  // Incoming requests arrive const; only const operations reach them.
  explicit Parcel(const KParcel* parcel) : parcel_(const_cast<KParcel*>(parcel)) {}

  KParcel* get() { return parcel_; }
  const KParcel* get() const { return parcel_; }
  int32_t position() const { return KParcel_getDataPosition(parcel_); }
  int32_t data_size() const { return KParcel_getDataSize(parcel_); }
  status_t set_position(int32_t position) const {
    return normalize(KParcel_setDataPosition(parcel_, position));
  }

 private:
  KParcel* parcel_;
};

// A parcel this layer made or received from a transaction, deleted with it.
class OwnedParcel {
 public:
  OwnedParcel() = default;
  explicit OwnedParcel(KParcel* parcel) : parcel_(parcel) {}
  static OwnedParcel create() { return OwnedParcel(KParcel_create()); }
  OwnedParcel(OwnedParcel&& other) noexcept : parcel_(std::exchange(other.parcel_, nullptr)) {}
  OwnedParcel& operator=(OwnedParcel&& other) noexcept {
    std::swap(parcel_, other.parcel_);
    return *this;
  }
  OwnedParcel(const OwnedParcel&) = delete;
  OwnedParcel& operator=(const OwnedParcel&) = delete;
  ~OwnedParcel() { KParcel_delete(parcel_); }

  explicit operator bool() const { return parcel_ != nullptr; }
  Parcel parcel() { return Parcel(parcel_); }
  Parcel parcel() const { return Parcel(static_cast<const KParcel*>(parcel_)); }
  KParcel* get() const { return parcel_; }
  // For platform calls that hand over a parcel through an out-pointer.
  KParcel** out() { return &parcel_; }

 private:
  KParcel* parcel_ = nullptr;
};

// One strong reference to a binder (or none).
class SpIBinder {
 public:
  SpIBinder() = default;
  static SpIBinder adopt(KIBinder* binder) { return SpIBinder(binder); }
  SpIBinder(const SpIBinder& other) : binder_(other.binder_) {
    if (binder_) KIBinder_incStrong(binder_);
  }
  SpIBinder& operator=(SpIBinder other) noexcept {
    std::swap(binder_, other.binder_);
    return *this;
  }
  SpIBinder(SpIBinder&& other) noexcept : binder_(std::exchange(other.binder_, nullptr)) {}
  ~SpIBinder() {
    if (binder_) KIBinder_decStrong(binder_);
  }

  KIBinder* get() const { return binder_; }
  KIBinder* release() { return std::exchange(binder_, nullptr); }
  explicit operator bool() const { return binder_ != nullptr; }
  bool operator==(const SpIBinder& other) const { return binder_ == other.binder_; }

 private:
  explicit SpIBinder(KIBinder* binder) : binder_(binder) {}
  KIBinder* binder_ = nullptr;
};

// A file descriptor owned by the value that holds it. A default one holds
// none (-1), which is how an absent descriptor is kept.
class ParcelFileDescriptor {
 public:
  ParcelFileDescriptor() = default;
  explicit ParcelFileDescriptor(korvane::base::unique_fd fd) : fd_(std::move(fd)) {}
  ParcelFileDescriptor(ParcelFileDescriptor&&) = default;
  ParcelFileDescriptor& operator=(ParcelFileDescriptor&&) = default;

  int get() const { return fd_.get(); }
  bool ok() const { return fd_.ok(); }
  int release() { return fd_.release(); }
  void reset(int fd = -1) { fd_.reset(fd); }
  // Same descriptor number: two owners never share one, so this is identity.
  bool operator==(const ParcelFileDescriptor& other) const { return get() == other.get(); }

 private:
  korvane::base::unique_fd fd_;
};

// A persistable bundle owned by its holder; a default one is new and empty.
class PersistableBundle {
 public:
  PersistableBundle() : bundle_(KPersistableBundle_new()) {}
  static PersistableBundle adopt(KPersistableBundle* bundle) { return PersistableBundle(bundle); }
  PersistableBundle(const PersistableBundle& other)
      : bundle_(other.bundle_ ? KPersistableBundle_dup(other.bundle_) : KPersistableBundle_new()) {}
  PersistableBundle& operator=(PersistableBundle other) noexcept {
    std::swap(bundle_, other.bundle_);
    return *this;
  }
  PersistableBundle(PersistableBundle&& other) noexcept
      : bundle_(std::exchange(other.bundle_, nullptr)) {}
  ~PersistableBundle() {
    if (bundle_) KPersistableBundle_delete(bundle_);
  }

  KPersistableBundle* get() { return bundle_; }
  const KPersistableBundle* get() const { return bundle_; }
  bool operator==(const PersistableBundle& other) const {
    if (!bundle_ || !other.bundle_) return bundle_ == other.bundle_;
    return KPersistableBundle_isEqual(bundle_, other.bundle_);
  }

 private:
  explicit PersistableBundle(KPersistableBundle* bundle) : bundle_(bundle) {}
  KPersistableBundle* bundle_;  // null only once moved from
};

// Marks a binder or interface value whose null is allowed on the wire:
// `write(parcel, nullable(callback))`.
template <typename T>
struct Nullable {
  T& value;
};
template <typename T>
Nullable<T> nullable(T& value) {
  return Nullable<T>{value};
}

}  // namespace binder_safe
