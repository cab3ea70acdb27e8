/*
 * Keeps an extension value that is empty, typed (a descriptor plus a function that writes the
 * data) or raw (bytes kept unparsed), and moves it through parcels. Writing emits a marker, the
 * stability, a byte size and then the payload. Reading keeps a non-empty payload as raw bytes
 * without interpreting it. kind_ decides which of descriptor_, writer_ and raw_ counts, and mutex_
 * guards all four so that they change together.
 */
#include "binder_safe/parcelable_holder.h"

#include <limits>

#include "binder_safe/wire.h"

namespace binder_safe {

ParcelableHolder::ParcelableHolder(const ParcelableHolder& other) { assign_from(other); }

ParcelableHolder& ParcelableHolder::operator=(const ParcelableHolder& other) {
  if (this != &other) assign_from(other);
  return *this;
}

// Only the source is locked, since no other thread can reach an object still under construction.
// Setting the source to kEmpty keeps its moved-from members from being consulted.
ParcelableHolder::ParcelableHolder(ParcelableHolder&& other) noexcept {
  std::lock_guard<std::mutex> lock(other.mutex_);
  kind_ = std::exchange(other.kind_, Kind::kEmpty);
  descriptor_ = std::move(other.descriptor_);
  writer_ = std::move(other.writer_);
  raw_ = std::move(other.raw_);
}

ParcelableHolder& ParcelableHolder::operator=(ParcelableHolder&& other) noexcept {
  if (this == &other) return *this;
  // Both mutexes are taken with deadlock avoidance, so a = b and b = a may run on two threads at
  // once. The self check has to come first, because locking one std::mutex twice is undefined.
  std::scoped_lock lock(mutex_, other.mutex_);
  kind_ = std::exchange(other.kind_, Kind::kEmpty);
  descriptor_ = std::move(other.descriptor_);
  writer_ = std::move(other.writer_);
  raw_ = std::move(other.raw_);
  return *this;
}

void ParcelableHolder::assign_from(const ParcelableHolder& other) {
  // Receives a separate copy of the raw bytes, so the two holders never share a parcel. For the
  // other kinds it stays empty and clears raw_ below. Callers must rule out self-assignment before
  // the locks are taken.
  OwnedParcel raw;
  std::scoped_lock lock(mutex_, other.mutex_);
  if (other.kind_ == Kind::kRaw) {
    raw = OwnedParcel::create();
    const int32_t size = KParcel_getDataSize(other.raw_.get());
    // Copying a whole parcel of ours cannot cut an object; it only fails
    // when memory does, and then the copy stays empty.
    if (KParcel_appendFrom(other.raw_.get(), raw.get(), 0, size) != STATUS_OK) {
      kind_ = Kind::kEmpty;
      descriptor_.clear();
      writer_ = nullptr;
      raw_ = OwnedParcel();
      return;
    }
  }
  kind_ = other.kind_;
  descriptor_ = other.descriptor_;
  writer_ = other.writer_;
  raw_ = std::move(raw);
}

void ParcelableHolder::set_typed(std::string descriptor, std::function<status_t(Parcel&)> writer) {
  std::lock_guard<std::mutex> lock(mutex_);
  kind_ = Kind::kTyped;
  descriptor_ = std::move(descriptor);
  writer_ = std::move(writer);
  raw_ = OwnedParcel();
}

void ParcelableHolder::reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  kind_ = Kind::kEmpty;
  descriptor_.clear();
  writer_ = nullptr;
  raw_ = OwnedParcel();
}

bool ParcelableHolder::empty() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return kind_ == Kind::kEmpty;
}

bool ParcelableHolder::is_raw() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return kind_ == Kind::kRaw;
}

bool ParcelableHolder::is_typed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return kind_ == Kind::kTyped;
}

std::string ParcelableHolder::descriptor() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return kind_ == Kind::kTyped ? descriptor_ : std::string();
}

int32_t ParcelableHolder::raw_size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return kind_ == Kind::kRaw ? KParcel_getDataSize(raw_.get()) : 0;
}

status_t ParcelableHolder::write_to_parcel(Parcel& p) const {
  if (status_t st = write_marker(p, true); st != OK) return st;
  if (status_t st = write(p, kStabilityVintf); st != OK) return st;
  std::lock_guard<std::mutex> lock(mutex_);
  switch (kind_) {
    case Kind::kEmpty:
      // A size of 0 is the whole encoding of an empty holder; read_from_parcel turns it back into
      // reset().
      return write(p, int32_t{0});
    case Kind::kRaw: {
      const int32_t size = KParcel_getDataSize(raw_.get());
      if (status_t st = write(p, size); st != OK) return st;
      return normalize(KParcel_appendFrom(raw_.get(), p.get(), 0, size));
    }
    case Kind::kTyped: {
      StructuredWriter size;  // the data size does not count itself
      if (status_t st = size.begin(p); st != OK) return st;
      const int32_t data_start = p.position();
      if (status_t st = write(p, descriptor_); st != OK) return st;
      // This runs with mutex_ held, so the writer must not call back into this holder. It must
      // also leave the position at the end of its data, since the size is computed from there.
      if (status_t st = writer_(p); st != OK) return st;
      const int32_t end = p.position();
      // The size is known only now, so it is filled in afterwards, and the position then returns
      // to the end so that later writes follow the payload. With data_start 12 and end 52, the
      // size written is 40.
      if (status_t st = p.set_position(size.start); st != OK) return st;
      if (status_t st = write(p, end - data_start); st != OK) return st;
      return p.set_position(end);
    }
  }
  return UNKNOWN_ERROR;
}

// The holder changes only once every step has succeeded; a failed read leaves its old value,
// though the position of `p` may have moved.
status_t ParcelableHolder::read_from_parcel(const Parcel& p) {
  bool present = false;
  if (status_t st = read_marker(p, &present); st != OK) return st;
  if (!present) return UNEXPECTED_NULL;
  int32_t stability = 0;
  if (status_t st = read(p, stability); st != OK) return st;
  if (stability != kStabilityVintf) return BAD_VALUE;
  int32_t size = 0;
  if (status_t st = read(p, size); st != OK) return st;
  if (size < 0) return BAD_VALUE;
  if (size == 0) {
    reset();
    return OK;
  }
  const int32_t data_start = p.position();
  // Keeps data_start + size from overflowing below. With data_start 100, the largest size let
  // through is 2147483547.
  if (data_start > std::numeric_limits<int32_t>::max() - size) return BAD_VALUE;
  OwnedParcel raw = OwnedParcel::create();
  if (status_t st = normalize(KParcel_appendFrom(p.get(), raw.get(), data_start, size)); st != OK) {
    return st;  // `raw` is deleted
  }
  // The append names its range explicitly, so the source is moved past the payload here for
  // whatever is read next.
  if (status_t st = p.set_position(data_start + size); st != OK) return st;
  std::lock_guard<std::mutex> lock(mutex_);
  kind_ = Kind::kRaw;
  descriptor_.clear();
  writer_ = nullptr;
  raw_ = std::move(raw);
  return OK;
}

}  // namespace binder_safe
