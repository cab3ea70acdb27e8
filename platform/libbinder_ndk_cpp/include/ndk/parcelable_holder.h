// The extension holder: an optional extension parcelable carried as bytes.
// The holder keeps its content as the bytes of a parcel of its own; typed
// access writes or reads those bytes (the extension's descriptor string,
// then its structured form).
//
// Parcel form: int32 1, int32 stability, int32 data size, then the data.
#pragma once

#include <limits>
#include <optional>
#include <string>

#include <ndk/parcel_utils.h>

namespace ndk {

enum class KStability : int32_t { kLocal = 0, kVintf = 1 };

class KParcelableHolder {
 public:
  static constexpr bool kDirectForm = true;

  // Not explicit by default, so values holding one can be list-initialised.
  KParcelableHolder() : KParcelableHolder(KStability::kVintf) {}
  explicit KParcelableHolder(KStability stability) : stability_(stability), data_(KParcel_create()) {}
  KParcelableHolder(const KParcelableHolder& other)
      : stability_(other.stability_), data_(KParcel_create()) {
    KParcel_appendFrom(other.data_.get(), data_.get(), 0, KParcel_getDataSize(other.data_.get()));
  }
  KParcelableHolder& operator=(const KParcelableHolder& other) {
    if (this != &other) {
      stability_ = other.stability_;
      KParcel_reset(data_.get());
      KParcel_appendFrom(other.data_.get(), data_.get(), 0, KParcel_getDataSize(other.data_.get()));
    }
    return *this;
  }
  KParcelableHolder(KParcelableHolder&&) = default;
  KParcelableHolder& operator=(KParcelableHolder&&) = default;

  KStability getStability() const { return stability_; }
  bool empty() const { return KParcel_getDataSize(data_.get()) == 0; }
  void reset() { KParcel_reset(data_.get()); }

  // Stores `value` as the extension.
  template <typename T>
  binder_status_t setParcelable(const T& value) {
    KParcel_reset(data_.get());
    binder_status_t st = writeData(data_.get(), std::string(T::descriptor));
    if (st == STATUS_OK) st = value.writeToParcel(data_.get());
    if (st != STATUS_OK) KParcel_reset(data_.get());
    return st;
  }
  // The extension as a T: absent when the holder is empty, BAD_VALUE when
  // it holds another type.
  template <typename T>
  binder_status_t getParcelable(std::optional<T>* out) const {
    if (empty()) {
      out->reset();
      return STATUS_OK;
    }
    KParcel_setDataPosition(data_.get(), 0);
    std::string descriptor;
    binder_status_t st = readData(data_.get(), &descriptor);
    if (st != STATUS_OK) return st;
    if (descriptor != T::descriptor) return STATUS_BAD_VALUE;
    T value;
    st = value.readFromParcel(data_.get());
    if (st == STATUS_OK) *out = std::move(value);
    return st;
  }

  binder_status_t writeToParcel(KParcel* parcel) const {
    binder_status_t st = KParcel_writeInt32(parcel, 1);
    if (st == STATUS_OK) st = KParcel_writeInt32(parcel, static_cast<int32_t>(stability_));
    const int32_t size = KParcel_getDataSize(data_.get());
    if (st == STATUS_OK) st = KParcel_writeInt32(parcel, size);
    if (st == STATUS_OK && size > 0) st = KParcel_appendFrom(data_.get(), parcel, 0, size);
    return st;
  }

  binder_status_t readFromParcel(const KParcel* parcel) {
    int32_t marker = 0, stability = 0, size = 0;
    binder_status_t st = KParcel_readInt32(parcel, &marker);
    if (st != STATUS_OK) return st;
    if (marker == 0) return STATUS_UNEXPECTED_NULL;
    // Emptied first: a refused extension leaves nothing of the old one.
    KParcel_reset(data_.get());
    if ((st = KParcel_readInt32(parcel, &stability)) != STATUS_OK) return st;
    if (stability != static_cast<int32_t>(stability_)) return STATUS_BAD_VALUE;
    if ((st = KParcel_readInt32(parcel, &size)) != STATUS_OK) return st;
    if (size < 0) return STATUS_BAD_VALUE;
    if (size == 0) return STATUS_OK;
    const int32_t start = KParcel_getDataPosition(parcel);
    if (start > std::numeric_limits<int32_t>::max() - size) return STATUS_BAD_VALUE;
    if ((st = KParcel_appendFrom(parcel, data_.get(), start, size)) != STATUS_OK) return st;
    return KParcel_setDataPosition(parcel, start + size);
  }

 private:
  KStability stability_;
  ScopedKParcel data_;
};

}  // namespace ndk
