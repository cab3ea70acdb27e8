/*
 * Maps byte ranges that need not start on a page boundary and unmaps them on destruction.
 */
#include "korvane-base/mapped_file.h"

#include <errno.h>
#include <unistd.h>

namespace korvane::base {

std::unique_ptr<MappedFile> MappedFile::FromFd(borrowed_fd fd, off_t offset, size_t length,
                                               int prot) {
  if (length == 0 || offset < 0) {
    errno = EINVAL;
    return nullptr;
  }
  static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const size_t slop = static_cast<size_t>(offset) % page;
  // Keeps length + slop from wrapping around to a small mapping.
  if (length > SIZE_MAX - slop) {
    errno = EINVAL;
    return nullptr;
  }
  // With 4096-byte pages, offset 5000 and length 100 give slop 904, so 1004 bytes are mapped from
  // file offset 4096.
  const size_t map_length = length + slop;
  void* base = mmap(nullptr, map_length, prot, MAP_SHARED, fd.get(), offset - static_cast<off_t>(slop));
  if (base == MAP_FAILED) return nullptr;
  return std::unique_ptr<MappedFile>(
      new MappedFile(static_cast<char*>(base), map_length, slop, length));
}

MappedFile::~MappedFile() { munmap(base_, base_length_); }

}  // namespace korvane::base
