/*
 * Advises the kernel that parts of a mapping will soon be read, grouping the requests to save
 * system calls. PrefetchPages feeds its ranges to a PagePrefetcher, which widens each to whole
 * pages, joins it to the pending range where the two touch, and cuts finished ranges into pieces
 * for a batch. A full batch or a Flush sends the pieces through process_madvise, or one by one
 * through madvise where that call is not used or fails. Both calls sit in a PrefetchSystem table,
 * which tests can replace.
 */
#include "bnd_cache/page_prefetch.h"

#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "korvane/api-level.h"
#include "prefetch_internal.h"

namespace korvane::bndcache {
namespace {

// process_madvise has the same number on every architecture we ship.
constexpr long kProcessMadviseSyscall = 440;
// The pidfd value that names the calling process itself.
constexpr int kSelfPidfd = -10000;
constexpr int kFirstApiLevelWithProcessMadvise = 31;

ssize_t SysProcessMadvise(const struct iovec* entries, size_t count) {
  return static_cast<ssize_t>(
      syscall(kProcessMadviseSyscall, kSelfPidfd, entries, count, MADV_WILLNEED, 0));
}

// The result is dropped because the advice is only a hint: reads still work without it, just
// without the head start.
void SysMadvise(void* address, size_t length) { (void)madvise(address, length, MADV_WILLNEED); }

constinit std::atomic<const PrefetchSystem*> g_test_system{nullptr};

// The mask works only for a power-of-two page size, which SanitizePageSize ensures for the default
// system. With 4096, 0x1234 becomes 0x1000.
uintptr_t AlignDown(uintptr_t v, size_t page) { return v & ~static_cast<uintptr_t>(page - 1); }
// Wraps to 0 at the very top of the address space; callers treat that as
// nothing to do.
uintptr_t AlignUp(uintptr_t v, size_t page) { return AlignDown(v + (page - 1), page); }

}  // namespace

// A power of two shares no bit with its predecessor: 16384 & 16383 is 0 and passes, while 12288 &
// 12287 is 8192 and falls back to 4096, as does a failed sysconf.
size_t SanitizePageSize(long value) {
  if (value <= 0 || (value & (value - 1)) != 0) return 4096;
  return static_cast<size_t>(value);
}

bool ShouldUseProcessMadvise(int api_level) {
  return api_level >= kFirstApiLevelWithProcessMadvise;
}

const PrefetchSystem& DefaultPrefetchSystem() {
  static const PrefetchSystem system = {
      SanitizePageSize(sysconf(_SC_PAGESIZE)),
      ShouldUseProcessMadvise(korvane_get_device_api_level()),
      &SysProcessMadvise,
      &SysMadvise,
  };
  return system;
}

const PrefetchSystem& CurrentPrefetchSystem() {
  const PrefetchSystem* test = g_test_system.load(std::memory_order_acquire);
  return test != nullptr ? *test : DefaultPrefetchSystem();
}

// The pointer is stored, not copied, and a prefetcher keeps the system it was built with, so the
// object must outlive both. Null restores the default.
void SetPrefetchSystemForTesting(const PrefetchSystem* system) {
  g_test_system.store(system, std::memory_order_release);
}

PagePrefetcher::PagePrefetcher(const void* base, size_t size, size_t maxPieceSize)
    : system_(&CurrentPrefetchSystem()),
      base_(reinterpret_cast<uintptr_t>(base)),
      size_(base != nullptr ? size : 0),
      // A limit too large to round up is no limit.
      max_piece_(AlignUp(maxPieceSize, system_->page_size)) {}

PagePrefetcher::~PagePrefetcher() { Flush(); }

void PagePrefetcher::AddRange(size_t offset, size_t length) {
  if (base_ == 0 || length == 0 || offset >= size_) return;
  length = std::min(length, size_ - offset);
  const size_t page = system_->page_size;
  const uintptr_t start = AlignDown(base_ + offset, page);
  const uintptr_t end = AlignUp(base_ + offset + length, page);
  if (start >= end) return;
  // A range that starts below the pending one is not merged, so ascending offsets join best. With
  // 4096-byte pages, bytes 0-99 and 4096-4105 of an aligned base become one range of 8192 bytes.
  if (pending_end_ != 0 && pending_start_ <= start && start <= pending_end_) {
    pending_end_ = std::max(pending_end_, end);
    return;
  }
  if (pending_end_ != 0) EnqueueCoalescedRange(pending_start_, pending_end_);
  pending_start_ = start;
  pending_end_ = end;
}

// With a limit of 8192, a range of 20480 bytes becomes pieces of 8192, 8192 and 4096. The limit is
// a whole number of pages, so each piece starts on a page.
void PagePrefetcher::EnqueueCoalescedRange(uintptr_t start, uintptr_t end) {
  while (start < end) {
    size_t piece = end - start;
    if (max_piece_ != 0) piece = std::min(piece, max_piece_);
    batch_[batch_count_++] = {reinterpret_cast<void*>(start), piece};
    if (batch_count_ == kBatchSize) FlushBatch();
    start += piece;
  }
}

void PagePrefetcher::FlushBatch() {
  if (batch_count_ == 0) return;
  if (!system_->use_process_madvise || system_->process_madvise(batch_, batch_count_) < 0) {
    for (size_t i = 0; i < batch_count_; ++i) {
      system_->madvise(batch_[i].iov_base, batch_[i].iov_len);
    }
  }
  batch_count_ = 0;
}

// The pending range must enter the batch before the batch is sent. Both are empty afterwards, so
// the destructor's second call does nothing.
void PagePrefetcher::Flush() {
  if (pending_end_ != 0) {
    EnqueueCoalescedRange(pending_start_, pending_end_);
    pending_start_ = pending_end_ = 0;
  }
  FlushBatch();
}

void PrefetchPages(const void* base, size_t size, std::span<const PrefetchRange> ranges,
                   size_t maxPieceSize) {
  PagePrefetcher prefetcher(base, size, maxPieceSize);
  for (const PrefetchRange& range : ranges) prefetcher.AddRange(range.offset, range.length);
  prefetcher.Flush();
}

}  // namespace korvane::bndcache
