// A string pool chunk of a resource table or compiled XML document.
//
// Layout (all offsets from the chunk start, every string 4-byte aligned):
//   ResChunk_header {kChunkStringPool, 20, size}
//   u32 stringCount, u32 flags (bit 0: UTF-8), u32 stringsStart
//   stringCount u32 offsets, relative to stringsStart
//   strings: u32 length, then the bytes (UTF-8) or code units (UTF-16),
//   then a terminating zero byte or unit.
// setTo checks every offset, length and terminator, so lookups only check
// the index.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <optional>
#include <string>
#include <string_view>

#include "korvanefw/res_types.h"

namespace korvane {

struct ResStringPool_header {
  ResChunk_header header;
  uint32_t stringCount;
  uint32_t flags;
  uint32_t stringsStart;

  enum : uint32_t { UTF8_FLAG = 0x1 };
};
static_assert(sizeof(ResStringPool_header) == 20);

class ResStringPool {
 public:
  ResStringPool() = default;
  ResStringPool(const ResStringPool&) = delete;
  ResStringPool& operator=(const ResStringPool&) = delete;

  // Points the pool at a chunk of `size` bytes (which must cover the chunk's
  // own size field) starting at `data`, a 4-byte aligned address that must
  // outlive the pool. kResBadType for a malformed chunk, which leaves the
  // pool empty.
  ResStatus setTo(const void* data, size_t size);
  void uninit();

  ResStatus getError() const { return error_; }
  bool isUTF8() const { return utf8_; }
  size_t size() const { return count_; }
  // The chunk the pool reads (header included) and its size in bytes.
  const void* data() const { return header_; }
  size_t bytes() const { return header_ ? header_->header.size : 0; }

  // UTF-8 pools only.
  std::optional<std::string_view> string8At(size_t index) const;
  // UTF-16 pools only.
  std::optional<std::u16string_view> stringAt(size_t index) const;
  // Any pool, converted to UTF-8 when needed.
  std::optional<std::string> string8ObjectAt(size_t index) const;
  // The first index holding exactly `s` (compared as UTF-8).
  std::optional<size_t> indexOfString(std::string_view s) const;

 private:
  const uint8_t* StringStart(size_t index) const;

  const ResStringPool_header* header_ = nullptr;
  const uint32_t* offsets_ = nullptr;
  const uint8_t* strings_ = nullptr;
  size_t count_ = 0;
  bool utf8_ = false;
  ResStatus error_ = kResNoInit;
};

}  // namespace korvane
