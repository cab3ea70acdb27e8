// The parcel's representation, shared by the parcel functions and the
// transports (which walk the object table to duplicate descriptors and to
// translate binders).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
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

}  // namespace korvane::binder

struct KParcel {
  std::vector<uint8_t> data;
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
// Reads a string into `out`; a null string reads as empty and sets
// `*is_null` when given.
binder_status_t ReadStdString(const KParcel* parcel, std::string* out, bool* is_null = nullptr);

}  // namespace korvane::binder
