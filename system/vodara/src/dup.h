#pragma once

#include <fcntl.h>

namespace korvane::vodara::internal {

// A close-on-exec duplicate of `fd`, or -1 (also for a negative `fd`).
inline int DupCloexec(int fd) { return fd < 0 ? -1 : fcntl(fd, F_DUPFD_CLOEXEC, 0); }

}  // namespace korvane::vodara::internal
