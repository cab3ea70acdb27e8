// Kernel read-ahead for byte ranges of a mapping. Ranges are widened to
// whole pages, a range that starts inside or right at the end of the one
// added before it is merged into it, long runs are cut into pieces of at
// most the chosen size, and pieces are issued 64 per process_madvise call
// (or one madvise each where that call is not available). Advisory only:
// kernel failures are ignored.
//
// Add ranges in ascending order to get the fewest requests.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/uio.h>

#include <span>

#include "bnd_cache/bnd_cache.h"

namespace korvane::bndcache {

struct PrefetchSystem;

struct PrefetchRange {
  size_t offset;  // from the start of the mapping
  size_t length;
};

// Belongs to one thread. Flushes what is pending when destroyed.
class BNDCACHE_EXPORT PagePrefetcher {
 public:
  static constexpr size_t kBatchSize = 64;

  // `maxPieceSize` is rounded up to whole pages; 0 means no limit. A null
  // `base` prefetches nothing.
  PagePrefetcher(const void* base, size_t size, size_t maxPieceSize);
  ~PagePrefetcher();
  PagePrefetcher(const PagePrefetcher&) = delete;
  PagePrefetcher& operator=(const PagePrefetcher&) = delete;

  void AddRange(size_t offset, size_t length);
  // Issues the queued pieces and empties the batch.
  void FlushBatch();
  // Queues the pending range and issues everything.
  void Flush();

 private:
  BNDCACHE_INTERNAL void EnqueueCoalescedRange(uintptr_t start, uintptr_t end);

  const PrefetchSystem* system_;  // the kernel calls, chosen once per process
  uintptr_t base_;
  size_t size_;
  size_t max_piece_;
  uintptr_t pending_start_ = 0;
  uintptr_t pending_end_ = 0;  // 0: nothing pending
  struct iovec batch_[kBatchSize];
  size_t batch_count_ = 0;
};

BNDCACHE_EXPORT void PrefetchPages(const void* base, size_t size,
                                   std::span<const PrefetchRange> ranges, size_t maxPieceSize);

}  // namespace korvane::bndcache
