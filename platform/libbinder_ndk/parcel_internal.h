// The parcel's representation, shared by the parcel functions and the
// transports (which walk the object table to duplicate descriptors and to
// translate binders).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <korvane-base/unique_fd.h>
#include <korvane/binder_parcel.h>

namespace korvane::binder {

// A descriptor or binder recorded at the 4-byte word at `offset`.
struct ParcelObject {
  int32_t offset = 0;
  korvane::base::unique_fd fd;   // set for a descriptor
  KIBinder* binder = nullptr;    // set for a binder (one strong reference)

  ParcelObject() = default;
  ParcelObject(ParcelObject&& other) noexcept;
  ParcelObject& operator=(ParcelObject&& other) noexcept;
  ~ParcelObject();
};

// Bytes a recorded object occupies in the data.
inline constexpr int32_t kObjectWordSize = 4;

// The bytes of a parcel. Growth keeps spare room and leaves it unwritten:
// writes only ever start at or below size(), so every byte below size() has
// been written.
class ParcelBuffer {
 public:
  size_t size() const { return size_; }
  uint8_t* data() { return bytes_.get(); }
  const uint8_t* data() const { return bytes_.get(); }
  // Makes size() at least `n`; false when out of memory.
  bool GrowTo(size_t n) {
    if (n > capacity_) return Reallocate(n);
    if (n > size_) size_ = n;
    return true;
  }
  bool Assign(const uint8_t* bytes, size_t n);
  void Clear() { size_ = 0; }

 private:
  bool Reallocate(size_t n);

  std::unique_ptr<uint8_t[]> bytes_;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

}  // namespace korvane::binder

struct KParcel {
  korvane::binder::ParcelBuffer data;
  // Sorted by offset, never overlapping, always inside `data`.
  std::vector<korvane::binder::ParcelObject> objects;
  // Reads move the position of a const parcel.
  mutable size_t position = 0;
};

namespace korvane::binder {

// The string form, shared by the string calls and the status header.
binder_status_t WriteString(KParcel* parcel, const char* string, int32_t length);
binder_status_t ReadString(const KParcel* parcel, void* stringData,
                           KParcel_stringAllocator allocator);
// Reads a string in place: `out` views the parcel's bytes (empty for a null
// string, which sets `*is_null` when given) until the parcel changes.
binder_status_t ReadStringView(const KParcel* parcel, std::string_view* out,
                               bool* is_null = nullptr);
// Reads a string into `out`; a null string reads as empty and sets
// `*is_null` when given.
binder_status_t ReadStdString(const KParcel* parcel, std::string* out, bool* is_null = nullptr);

}  // namespace korvane::binder
