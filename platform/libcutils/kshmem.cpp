/*
 * Creates memfds whose size is fixed by seals, and later recognises a region by those same seals.
 */
#include "cutils/kshmem.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
constexpr int kSizeSeals = F_SEAL_SHRINK | F_SEAL_GROW;
}

extern "C" {

int kshmem_create_region(const char* name, size_t size) {
  if (size > static_cast<size_t>(INT64_MAX)) {
    errno = EINVAL;
    return -1;
  }
  int fd = memfd_create(name != nullptr ? name : "kshmem", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return -1;
  // The size has to be set before the seals, which refuse any later ftruncate that changes it.
  if (ftruncate(fd, static_cast<off_t>(size)) != 0 || fcntl(fd, F_ADD_SEALS, kSizeSeals) != 0) {
    // close may overwrite errno, and the caller needs the first failure.
    int saved = errno;
    close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

int kshmem_valid(int fd) {
  if (fd < 0) return 0;
  int seals = fcntl(fd, F_GET_SEALS);
  // A failed fcntl returns -1, which has all bits set and would pass the mask without the sign
  // test.
  return seals >= 0 && (seals & kSizeSeals) == kSizeSeals ? 1 : 0;
}

size_t kshmem_get_size_region(int fd) {
  if (!kshmem_valid(fd)) {
    errno = EINVAL;
    return static_cast<size_t>(-1);
  }
  struct stat st;
  if (fstat(fd, &st) != 0) return static_cast<size_t>(-1);
  return static_cast<size_t>(st.st_size);
}

}  // extern "C"
