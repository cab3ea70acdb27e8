#pragma once

#include <errno.h>
#include <unistd.h>  // TEMP_FAILURE_RETRY in glibc

namespace korvane::base {

// Calls `fn` until it fails with something other than EINTR.
template <typename Fn>
auto RetryOnEintr(Fn&& fn) -> decltype(fn()) {
  decltype(fn()) r;
  do {
    r = fn();
  } while (r == -1 && errno == EINTR);
  return r;
}

}  // namespace korvane::base

#ifndef TEMP_FAILURE_RETRY
#define TEMP_FAILURE_RETRY(exp) ::korvane::base::RetryOnEintr([&] { return (exp); })
#endif
