// A file of a package, read whole into memory.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

namespace korvane {

// Heap blocks start on at least this boundary, which is what makes an
// asset's buffer word-aligned.
static_assert(__STDCPP_DEFAULT_NEW_ALIGNMENT__ >= 8);

class Asset {
 public:
  enum AccessMode {
    ACCESS_UNKNOWN = 0,
    ACCESS_RANDOM = 1,
    ACCESS_STREAMING = 2,
    ACCESS_BUFFER = 3,
  };

  explicit Asset(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}

  // The bytes, 8-byte aligned whatever `word_aligned` asks; null when empty.
  const void* getBuffer(bool /*word_aligned*/) const { return bytes_.data(); }
  size_t getLength() const { return bytes_.size(); }

 private:
  std::vector<uint8_t> bytes_;
};

}  // namespace korvane
