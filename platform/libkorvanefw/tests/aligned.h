// Test helper: bytes copied into a word-aligned buffer, as the loaders need.
#pragma once

#include <string.h>

#include <memory>
#include <string_view>

namespace korvane::restest {

class Aligned {
 public:
  explicit Aligned(std::string_view bytes)
      : words_(new uint64_t[bytes.size() / 8 + 1]()), size_(bytes.size()) {
    memcpy(words_.get(), bytes.data(), bytes.size());
  }
  const void* data() const { return words_.get(); }
  size_t size() const { return size_; }

 private:
  std::unique_ptr<uint64_t[]> words_;
  size_t size_;
};

}  // namespace korvane::restest
