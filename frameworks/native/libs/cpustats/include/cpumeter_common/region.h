// The read-only mapping of one sealed memfd and the slot layout inside it.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "cpumeter_common/error.h"
#include "cpumeter_common/export.h"
#include "cpumeter_common/result.h"
#include "korvane-base/unique_fd.h"

namespace cpumeter_common {

// A read-only shared mapping of a whole memfd, owning the descriptor.
// Destroying it unmaps the memory and closes the descriptor. Move-only.
class CPUMETER_EXPORT Mapping {
 public:
  // Maps `fd`, which must be sealed against shrinking (so the size read now
  // stays valid for as long as the mapping lives). Owns `fd` in every case:
  // on failure it is closed before returning.
  static Result<Mapping, Error> open_readonly(korvane::base::unique_fd fd);

  Mapping(Mapping&& other) noexcept;
  Mapping& operator=(Mapping&& other) noexcept;
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  ~Mapping();

  const uint8_t* data() const { return base_; }
  size_t size() const { return length_; }
  korvane::base::borrowed_fd as_fd() const { return fd_; }

 private:
  Mapping(const uint8_t* base, size_t length, korvane::base::unique_fd fd)
      : base_(base), length_(length), fd_(std::move(fd)) {}
  void unmap();

  const uint8_t* base_ = nullptr;
  size_t length_ = 0;
  korvane::base::unique_fd fd_;
};

// The length to map for a file of `size` bytes, refusing a negative size and
// one beyond `address_limit` (a 4 GiB memfd on a 32-bit process would
// otherwise be mapped short, its tail silently cut off).
CPUMETER_EXPORT Result<size_t, Error> map_length_for(int64_t size,
                                                     uint64_t address_limit = SIZE_MAX);

// Where the slots of a validated map lie.
struct CPUMETER_EXPORT MapLayout {
  size_t entries_offset = 0;
  uint32_t stride = 0;
  uint32_t capacity = 0;

  static Result<MapLayout, Error> validate(size_t header_len, uint32_t stride, uint32_t capacity,
                                           size_t region_len);
};

}  // namespace cpumeter_common
