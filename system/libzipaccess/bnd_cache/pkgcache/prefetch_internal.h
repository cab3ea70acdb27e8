// The kernel calls behind PagePrefetcher, replaceable by tests.
#pragma once

#include <stddef.h>
#include <sys/types.h>
#include <sys/uio.h>

namespace korvane::bndcache {

struct PrefetchSystem {
  size_t page_size;          // a power of two
  bool use_process_madvise;  // else one madvise per piece
  // MADV_WILLNEED for every entry in one call on the calling process;
  // negative on failure.
  ssize_t (*process_madvise)(const struct iovec* entries, size_t count);
  // MADV_WILLNEED for one piece; failures are ignored.
  void (*madvise)(void* address, size_t length);
};

// The real calls, with the page size and the process_madvise decision taken
// once per process.
const PrefetchSystem& DefaultPrefetchSystem();

// What prefetchers constructed from now on use (null: the default).
const PrefetchSystem& CurrentPrefetchSystem();
void SetPrefetchSystemForTesting(const PrefetchSystem* system);

// The system page size, or 4096 when it is not a positive power of two.
size_t SanitizePageSize(long value);
bool ShouldUseProcessMadvise(int api_level);

}  // namespace korvane::bndcache
