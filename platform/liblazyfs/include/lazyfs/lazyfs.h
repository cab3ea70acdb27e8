// The incremental file system: files whose blocks arrive after the file
// appears. Readers ask whether a path lies on it, whether a file has fully
// arrived, and whether a mapped range can be read without waiting.
//
// On this host a file counts as lying on the incremental file system when
// its path begins with one of the mount roots ("/data/incremental/" unless
// a test says otherwise), and its missing blocks are holes: a file is fully
// loaded when it has none, a range is verified when it has none. Tests can
// fix each answer (lazyfs/lazyfs_test.h).
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <memory>
#include <string>

extern "C" {

// Whether `path` lies on the incremental file system. False for null.
bool LazyFs_IsLazyFsPath(const char* path);

// 0 when every block of the open file has arrived, 1 when some are still
// missing, a negative errno when the descriptor cannot be examined.
int LazyFs_IsFullyLoaded(int fd);

}  // extern "C"

namespace korvane::lazyfs {

// A read-only mapping of a byte range of a file on the incremental file
// system; Verify tells whether a part of it can be read.
class LazyFsFileMap {
 public:
  // Maps `length` bytes at `offset` of `fd` (the descriptor is not kept).
  // Null when the range cannot be mapped.
  static std::unique_ptr<LazyFsFileMap> Create(int fd, off64_t offset, size_t length,
                                               const char* file_name);
  ~LazyFsFileMap();
  LazyFsFileMap(const LazyFsFileMap&) = delete;
  LazyFsFileMap& operator=(const LazyFsFileMap&) = delete;

  const uint8_t* data() const { return data_; }
  size_t length() const { return length_; }
  const std::string& file_name() const { return file_name_; }

  // Whether [ptr, ptr + size) lies inside the mapping and all its blocks have
  // arrived. Reading a range that fails this could fault.
  bool Verify(const void* ptr, size_t size) const;

 private:
  LazyFsFileMap() = default;

  void* base_ = nullptr;  // page-aligned start of the mapping
  size_t mapped_ = 0;
  const uint8_t* data_ = nullptr;
  size_t length_ = 0;
  off64_t offset_ = 0;
  int fd_ = -1;  // a duplicate, for the hole checks
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  std::string file_name_;
};

}  // namespace korvane::lazyfs
