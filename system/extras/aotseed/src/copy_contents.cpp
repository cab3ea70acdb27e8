#include "copy_contents.h"

#include <errno.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <algorithm>

namespace aotseed {
namespace {

// Bounds one call, well within what 32-bit ssize_t and sendfile accept.
constexpr uint64_t kMaxChunk = uint64_t{1} << 30;
constexpr size_t kBufferSize = 8 * 1024;

// True when `error` from copy_file_range says "not between these files"
// (another file system, a file system without support, an old kernel)
// rather than an I/O failure.
bool CopyFileRangeUnsupported(int error) {
  return error == EXDEV || error == EINVAL || error == ENOSYS || error == EOPNOTSUPP ||
         error == EBADF || error == EPERM || error == ETXTBSY;
}

bool SendfileUnsupported(int error) { return error == EINVAL || error == ENOSYS; }

bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// One step of `method`: the bytes moved (0 at the end of `in`), or -1 with
// errno set.
ssize_t CopyChunk(CopyMethod method, int in, int out, size_t want) {
  switch (method) {
    case CopyMethod::kCopyFileRange:
      return copy_file_range(in, nullptr, out, nullptr, want, 0);
    case CopyMethod::kSendfile:
      return sendfile(out, in, nullptr, want);
    case CopyMethod::kReadWrite: {
      char buffer[kBufferSize];
      const ssize_t n = read(in, buffer, std::min(want, sizeof buffer));
      if (n <= 0) return n;
      return WriteAll(out, buffer, static_cast<size_t>(n)) ? n : -1;
    }
  }
  errno = EINVAL;
  return -1;
}

}  // namespace

bool CopyContents(int in, int out, uint64_t expected, CopyMethod method) {
  uint64_t total = 0;
  while (true) {
    // Ask for one byte more than should remain, so a source that grew shows.
    const uint64_t want = std::min(expected - total + 1, kMaxChunk);
    const ssize_t n = CopyChunk(method, in, out, static_cast<size_t>(want));
    if (n < 0) {
      if (errno == EINTR) continue;
      if (method == CopyMethod::kCopyFileRange && CopyFileRangeUnsupported(errno)) {
        method = CopyMethod::kSendfile;
        continue;
      }
      if (method == CopyMethod::kSendfile && SendfileUnsupported(errno)) {
        method = CopyMethod::kReadWrite;
        continue;
      }
      return false;
    }
    if (n == 0) {
      // Some file systems report no data to the in-kernel copy although
      // there is some; the plain read settles it.
      if (total == 0 && expected > 0 && method != CopyMethod::kReadWrite) {
        method = CopyMethod::kReadWrite;
        continue;
      }
      break;
    }
    total += static_cast<uint64_t>(n);
    if (total > expected) return false;
  }
  return total == expected;
}

}  // namespace aotseed
