#pragma once

#include <stddef.h>
#include <sys/mman.h>
#include <sys/types.h>

#include <memory>

#include "korvane-base/unique_fd.h"

namespace korvane::base {

// A read-only or writable mapping of a byte range of a file. The range need
// not be page-aligned; data() points at `offset` itself. Unmapped on
// destruction.
class MappedFile {
 public:
  // Null, with errno set, when the range cannot be mapped. A zero length is
  // refused with EINVAL.
  static std::unique_ptr<MappedFile> FromFd(borrowed_fd fd, off_t offset, size_t length,
                                            int prot);

  ~MappedFile();
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  char* data() const { return base_ + offset_; }
  size_t size() const { return size_; }

 private:
  MappedFile(char* base, size_t base_length, size_t offset, size_t size)
      : base_(base), base_length_(base_length), offset_(offset), size_(size) {}

  char* base_;
  size_t base_length_;
  size_t offset_;
  size_t size_;
};

}  // namespace korvane::base
