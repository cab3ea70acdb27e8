// The extension holder: a field that carries an optional extension
// parcelable of any type.
//
// Wire form: int32 1 (marker), int32 stability (1, VINTF), int32 data size,
// then the data: for a typed extension its descriptor string and its
// structured form, for raw content the bytes exactly as received. Reading
// always yields empty or raw content; a typed value is only ever set by a
// caller, and raw bytes are never parsed here.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "binder_safe/objects.h"
#include "binder_safe/status.h"

namespace binder_safe {

class ParcelableHolder {
 public:
  static constexpr int32_t kStabilityVintf = 1;

  ParcelableHolder() = default;
  ParcelableHolder(const ParcelableHolder& other);
  ParcelableHolder& operator=(const ParcelableHolder& other);
  ParcelableHolder(ParcelableHolder&& other) noexcept;
  ParcelableHolder& operator=(ParcelableHolder&& other) noexcept;

  // Sets a typed extension (any generated parcelable).
  template <typename P>
  void set_extension(std::shared_ptr<const P> extension) {
    std::function<status_t(Parcel&)> writer = [extension](Parcel& parcel) {
      return extension->write_to_parcel(parcel);
    };
    set_typed(P::descriptor, std::move(writer));
  }
  void reset();

  bool empty() const;
  bool is_raw() const;
  bool is_typed() const;
  // The descriptor of a typed extension, else "".
  std::string descriptor() const;
  // The size of the raw content, else 0.
  int32_t raw_size() const;

  status_t write_to_parcel(Parcel& parcel) const;
  status_t read_from_parcel(const Parcel& parcel);

 private:
  enum class Kind { kEmpty, kTyped, kRaw };
  void set_typed(std::string descriptor, std::function<status_t(Parcel&)> writer);
  void assign_from(const ParcelableHolder& other);

  mutable std::mutex mutex_;  // guards the content while it is written
  Kind kind_ = Kind::kEmpty;
  std::string descriptor_;
  std::function<status_t(Parcel&)> writer_;
  OwnedParcel raw_;
};

}  // namespace binder_safe
