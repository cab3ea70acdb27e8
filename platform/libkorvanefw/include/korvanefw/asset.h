// A file of a package, read whole into a word-aligned buffer.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <memory>

namespace korvane {

class Asset {
 public:
  enum AccessMode {
    ACCESS_UNKNOWN = 0,
    ACCESS_RANDOM = 1,
    ACCESS_STREAMING = 2,
    ACCESS_BUFFER = 3,
  };

  // Null when `length` bytes cannot be allocated.
  static std::unique_ptr<Asset> Allocate(size_t length);

  // The bytes, 8-byte aligned whatever `word_aligned` asks.
  const void* getBuffer(bool word_aligned) const;
  size_t getLength() const { return length_; }
  uint8_t* mutable_data() { return reinterpret_cast<uint8_t*>(words_.get()); }

 private:
  Asset() = default;
  std::unique_ptr<uint64_t[]> words_;
  size_t length_ = 0;
};

}  // namespace korvane
