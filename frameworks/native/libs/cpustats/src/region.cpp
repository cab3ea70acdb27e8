/*
 * Turns a sealed memfd into a read-only mapping and checks that a table of slots fits inside it.
 * The seal is checked before the size is read, and the size before mapping, since each step relies
 * on the one before. A Mapping owns both the address range and the descriptor, and a move hands
 * over the two together.
 */
#include "cpumeter_common/region.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <utility>

#include "cpumeter_common/abi.h"
#include "korvane-base/macros.h"
#include "korvane-format/format.h"

namespace cpumeter_common {

using korvane::base::unique_fd;
using korvane::fmt::format;

Result<size_t, Error> map_length_for(int64_t size, uint64_t address_limit) {
  // Tested before the cast below, which would turn -1 into 2^64 - 1 and report it as too large.
  if (size < 0) {
    Error e = Error::Msg("memfd size is negative");
    e.cause = format("size {} does not convert to an unsigned length", size);
    return Err(std::move(e));
  }
  if (size == 0) return Err(Error::Msg("memfd is empty"));
  if (static_cast<uint64_t>(size) > address_limit) {
    return Err(Error::Msg(format("memfd size {} exceeds the address space", size)));
  }
  return static_cast<size_t>(size);
}

Result<Mapping, Error> Mapping::open_readonly(unique_fd fd) {
  const int seals = TEMP_FAILURE_RETRY(fcntl(fd.get(), F_GET_SEALS));
  if (seals < 0) return Err(Error::Os("F_GET_SEALS failed", errno));
  // Without this seal the file could be cut after fstat, and touching a mapped page beyond its new
  // end raises SIGBUS.
  if ((seals & F_SEAL_SHRINK) == 0) return Err(Error::Msg("memfd is not sealed against shrinking"));

  struct stat st;
  if (TEMP_FAILURE_RETRY(fstat(fd.get(), &st)) != 0) return Err(Error::Os("fstat failed", errno));
  auto length = map_length_for(static_cast<int64_t>(st.st_size));
  if (!length.ok()) return Err(length.take_error());

  // MAP_SHARED lets stores made by the writer after this point show up here.
  void* base = mmap(nullptr, *length, PROT_READ, MAP_SHARED, fd.get(), 0);
  if (base == MAP_FAILED) return Err(Error::Os("mmap failed", errno));
  return Mapping(static_cast<const uint8_t*>(base), *length, std::move(fd));
}

// The source is left with a null base, so its destructor unmaps nothing.
Mapping::Mapping(Mapping&& other) noexcept
    : base_(std::exchange(other.base_, nullptr)),
      length_(std::exchange(other.length_, 0)),
      fd_(std::move(other.fd_)) {}

Mapping& Mapping::operator=(Mapping&& other) noexcept {
  // On a self-move, unmap would drop the very region that is meant to be kept.
  if (this != &other) {
    unmap();
    base_ = std::exchange(other.base_, nullptr);
    length_ = std::exchange(other.length_, 0);
    fd_ = std::move(other.fd_);
  }
  return *this;
}

Mapping::~Mapping() { unmap(); }

void Mapping::unmap() {
  if (base_ != nullptr) munmap(const_cast<uint8_t*>(base_), length_);
  base_ = nullptr;
  length_ = 0;
}

Result<MapLayout, Error> MapLayout::validate(size_t header_len, uint32_t stride, uint32_t capacity,
                                             size_t region_len) {
  // A power of two lets a probe wrap with a mask. 16 & 15 is 0 and passes, 12 & 11 is 8 and is
  // refused. Zero needs its own test because 0 & (0 - 1) is 0 too.
  if (capacity == 0 || (capacity & (capacity - 1)) != 0) {
    return Err(Error::Msg(format("map capacity {} is not a power of two", capacity)));
  }
  if (stride == 0 || stride % abi::ENTRY_ALIGN != 0) {
    return Err(Error::Msg(
        format("entry stride {} is not a non-zero multiple of {}", stride, abi::ENTRY_ALIGN)));
  }
  // 64-bit arithmetic: capacity * stride alone can reach 2^64 - 2^33, and the
  // header adds little, so the end never wraps.
  const uint64_t entries_offset = abi::round_up(header_len, abi::ENTRY_ALIGN);
  const uint64_t end = entries_offset + uint64_t{capacity} * stride;
  // A region longer than the slots need is accepted.
  if (end < entries_offset || end > region_len) {
    return Err(Error::Msg(
        format("{} slots of {} bytes do not fit in a {}-byte region", capacity, stride, region_len)));
  }
  return MapLayout{static_cast<size_t>(entries_offset), stride, capacity};
}

}  // namespace cpumeter_common
