// An append-only pool that stores each distinct run of elements once.
//
// A candidate run is committed: an equal earlier run makes the pool drop
// the candidate and hand back what was remembered for the old one; a new
// run is appended at the end. Runs are found through an open-addressing
// table of 20-byte buckets; emptying the pool only bumps its generation,
// which frees every bucket at once, so a pool reused for package after
// package costs nothing to clear.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <span>
#include <vector>

#include "byte_writer.h"

namespace korvane {

// A fast byte hash; its values never leave the process. Two lanes of eight
// bytes each, so that the multiplications of one step overlap.
inline uint32_t HashBytes(const void* data, size_t size) {
  constexpr uint64_t k1 = 0xBF58476D1CE4E5B9ull, k2 = 0x94D049BB133111EBull;
  const auto* p = static_cast<const uint8_t*>(data);
  uint64_t a = 0x9E3779B97F4A7C15ull ^ size, b = 0x6A09E667F3BCC909ull;
  for (; size >= 16; p += 16, size -= 16) {
    uint64_t x, y;
    memcpy(&x, p, 8);
    memcpy(&y, p + 8, 8);
    a = (a ^ x) * k1;
    b = (b ^ y) * k2;
    a ^= a >> 29;
    b ^= b >> 31;
  }
  uint64_t tail[2] = {0, 0};
  memcpy(tail, p, size);
  a = (a ^ tail[0]) * k1;
  b = (b ^ tail[1]) * k2;
  uint64_t h = (a ^ (a >> 29)) + (b ^ (b >> 31)) * k1;
  h ^= h >> 32;
  return static_cast<uint32_t>(h);
}

template <typename T>
class DeduplicatedPool {
 public:
  struct Bucket {
    uint32_t hash;
    uint32_t start;   // element index of the run
    uint32_t length;  // in elements
    uint32_t value;   // what CommitOrRollback remembered for the run
    uint32_t generation;
  };
  static_assert(sizeof(Bucket) == 20);

  // `buckets` must be a power of two.
  DeduplicatedPool(size_t reserve_bytes, uint32_t buckets)
      : buckets_(buckets, Bucket{}), mask_(buckets - 1) {
    data_.reserve(reserve_bytes / sizeof(T));
  }

  const std::vector<T>& data() const { return data_; }
  size_t size() const { return data_.size(); }
  uint32_t runs() const { return runs_; }
  uint32_t generation() const { return generation_; }
  size_t bucket_count() const { return buckets_.size(); }

  // Commits the candidate `run` (built by the caller, outside the pool):
  // returns the value of an equal stored run, the candidate being dropped,
  // or appends the run, remembers `value` for it, pads the pool with zero
  // elements to a 4-byte boundary and returns `value`. Only a new run is
  // copied into the pool.
  uint32_t CommitOrRollback(std::span<const T> run, uint32_t value) {
    const size_t length = run.size();
    const uint32_t hash = HashBytes(run.data(), run.size_bytes());
    if (10ull * (runs_ + 1) >= 7ull * buckets_.size()) Rehash(static_cast<uint32_t>(buckets_.size() * 2));
    uint32_t i = hash & mask_;
    for (; buckets_[i].generation == generation_; i = (i + 1) & mask_) {
      const Bucket& b = buckets_[i];
      if (b.hash == hash && b.length == length &&
          (length == 0 || memcmp(data_.data() + b.start, run.data(), run.size_bytes()) == 0)) {
        return b.value;
      }
    }
    const size_t start = data_.size();
    data_.insert(data_.end(), run.begin(), run.end());
    // A run the 32-bit bucket cannot locate stays unshared rather than
    // being recorded at a truncated start.
    if (FitsU32(start) && FitsU32(length)) {
      buckets_[i] = Bucket{hash, static_cast<uint32_t>(start), static_cast<uint32_t>(length),
                           value, generation_};
    }
    ++runs_;
    while ((data_.size() * sizeof(T)) % 4 != 0) data_.push_back(T{});
    return value;
  }

  // Rebuilds the table with `buckets` (a power of two) buckets.
  void Rehash(uint32_t buckets) {
    std::vector<Bucket> old(buckets, Bucket{});
    old.swap(buckets_);
    mask_ = buckets - 1;
    for (const Bucket& b : old) {
      if (b.generation != generation_) continue;
      uint32_t i = b.hash & mask_;
      while (buckets_[i].generation == generation_) i = (i + 1) & mask_;
      buckets_[i] = b;
    }
  }

  // Empties the pool in constant time; the table is zeroed only when the
  // generation number wraps.
  void Clear() {
    data_.clear();
    runs_ = 0;
    if (++generation_ == 0) {
      generation_ = 1;
      std::fill(buckets_.begin(), buckets_.end(), Bucket{});
    }
  }

 protected:
  void set_generation(uint32_t g) { generation_ = g; }

 private:
  std::vector<T> data_;
  std::vector<Bucket> buckets_;
  uint32_t mask_;
  uint32_t runs_ = 0;
  uint32_t generation_ = 1;
};

}  // namespace korvane
