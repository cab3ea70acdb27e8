// Bounded readers shared by the table and XML loaders: nothing is read or
// allocated before the bytes it needs are known to be there.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include "korvanefw/res_types.h"

namespace korvane {

// Reads the chunk header at `p` when `avail` bytes follow it, and checks that
// the header and the chunk are word multiples that fit: headerSize >= 8,
// headerSize <= size <= avail.
inline bool ReadChunkHeader(const uint8_t* p, size_t avail, ResChunk_header* out) {
  if (avail < sizeof(ResChunk_header)) return false;
  memcpy(out, p, sizeof(*out));
  return out->headerSize >= sizeof(ResChunk_header) && out->headerSize % 4 == 0 &&
         out->size % 4 == 0 && out->headerSize <= out->size && out->size <= avail;
}

// Walks the chunks that fill [begin, end) one after another.
class ChunkWalker {
 public:
  ChunkWalker(const uint8_t* begin, const uint8_t* end) : p_(begin), end_(end) {}

  // False at the end, or with `malformed()` set when the next chunk does not
  // fit.
  bool Next(const uint8_t** chunk, ResChunk_header* header) {
    if (p_ == end_ || malformed_) return false;
    if (!ReadChunkHeader(p_, static_cast<size_t>(end_ - p_), header)) {
      malformed_ = true;
      return false;
    }
    *chunk = p_;
    p_ += header->size;
    return true;
  }
  bool malformed() const { return malformed_; }

 private:
  const uint8_t* p_;
  const uint8_t* end_;
  bool malformed_ = false;
};

// Little-endian fields and length-prefixed strings (u32 length, bytes,
// zero padding to a multiple of 4) of the side chunks.
class ByteReader {
 public:
  ByteReader(const uint8_t* p, size_t size) : p_(p), left_(size) {}

  bool U32(uint32_t* v) {
    if (left_ < 4) return Fail();
    memcpy(v, p_, 4);
    Skip(4);
    return true;
  }
  bool String(std::string* s) {
    uint32_t length;
    if (!U32(&length)) return false;
    const size_t padded = (size_t{length} + 3) & ~size_t{3};
    if (length > left_ || padded > left_) return Fail();
    s->assign(reinterpret_cast<const char*>(p_), length);
    Skip(padded);
    return true;
  }
  // Whether `count` records of at least `min_size` bytes each can still be
  // there; checked before reserving room for them.
  bool CanHold(uint32_t count, size_t min_size) const { return count <= left_ / min_size; }
  size_t left() const { return left_; }
  bool ok() const { return ok_; }

 private:
  bool Fail() {
    ok_ = false;
    return false;
  }
  void Skip(size_t n) {
    p_ += n;
    left_ -= n;
  }

  const uint8_t* p_;
  size_t left_;
  bool ok_ = true;
};

}  // namespace korvane
