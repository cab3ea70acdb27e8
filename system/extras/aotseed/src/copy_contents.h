// Copying one open file's content into another.
#pragma once

#include <stdint.h>

namespace aotseed {

// The ways to move the bytes, fastest first. Each falls back to the next
// when the kernel refuses it for these two files.
enum class CopyMethod {
  kCopyFileRange,  // in the kernel, possibly shared or offloaded by the file system
  kSendfile,       // in the kernel, across file systems
  kReadWrite,      // through a small buffer in user space
};

// Copies from the current offset of `in` to the current offset of `out`
// until the end of `in`. True when exactly `expected` bytes were copied: a
// source that grows or shrinks meanwhile fails, and one that grows is not
// followed past one byte beyond `expected`.
bool CopyContents(int in, int out, uint64_t expected, CopyMethod first = CopyMethod::kCopyFileRange);

}  // namespace aotseed
