// Page prefetch, with the kernel calls observed through the prefetch seam.
#include "bnd_cache/page_prefetch.h"

#include <errno.h>
#include <sys/mman.h>

#include <vector>

#include <gtest/gtest.h>

#include "prefetch_internal.h"

namespace korvane::bndcache {
namespace {

// Page size handed to the code through the fake system, so the expected numbers do not depend on
// the host's real page size.
constexpr size_t kPage = 4096;

struct Piece {
  size_t offset;  // from the fake mapping's base
  size_t length;
  // Lets EXPECT_EQ compare whole vectors of pieces, in order.
  bool operator==(const Piece&) const = default;
};

// What the fake kernel saw: each process_madvise call as its pieces, and
// each madvise call.
struct Calls {
  std::vector<std::vector<Piece>> batches;
  std::vector<Piece> madvises;
  // When set, FakeProcessMadvise still records the batch, then fails with ENOSYS.
  bool fail_process_madvise = false;
};

// Page-aligned, never dereferenced.
alignas(kPage) char g_base_storage[1];
// The storage is a single byte, and the mapping lengths in the tests are made up. Its alignment
// makes every page-rounded address an exact multiple of kPage from here.
uintptr_t Base() { return reinterpret_cast<uintptr_t>(g_base_storage); }
// The fakes are plain functions without a context argument, so they reach the running test's
// record through this pointer. It is valid only between SetUp and TearDown.
Calls* g_calls = nullptr;

ssize_t FakeProcessMadvise(const struct iovec* entries, size_t count) {
  std::vector<Piece> batch;
  for (size_t i = 0; i < count; ++i) {
    batch.push_back({reinterpret_cast<uintptr_t>(entries[i].iov_base) - Base(), entries[i].iov_len});
  }
  // Recorded before the failure check, so a failed attempt counts as a call too.
  g_calls->batches.push_back(batch);
  if (g_calls->fail_process_madvise) {
    errno = ENOSYS;
    return -1;
  }
  return 0;
}

void FakeMadvise(void* address, size_t length) {
  g_calls->madvises.push_back({reinterpret_cast<uintptr_t>(address) - Base(), length});
}

class Prefetch : public ::testing::Test {
 protected:
  void SetUp() override {
    g_calls = &calls_;
    Use(true);
  }
  void TearDown() override {
    // The installed pointer refers to system_, a member of this fixture, and must not stay in
    // place once the fixture is destroyed.
    SetPrefetchSystemForTesting(nullptr);
    g_calls = nullptr;
  }
  void Use(bool process_madvise) {
    // The first two values are the page size and whether process_madvise is to be used.
    system_ = {kPage, process_madvise, &FakeProcessMadvise, &FakeMadvise};
    SetPrefetchSystemForTesting(&system_);
  }
  static const void* base() { return g_base_storage; }

  PrefetchSystem system_;
  Calls calls_;
};

using Batches = std::vector<std::vector<Piece>>;

TEST_F(Prefetch, RangesOnOnePageGiveOnePage) {
  // Bytes 10 to 30 and 100 to 150 both round out to page 0.
  PrefetchRange ranges[] = {{10, 20}, {100, 50}};
  PrefetchPages(base(), 1 << 20, ranges, 0);
  EXPECT_EQ(calls_.batches, (Batches{{{0, kPage}}}));
  EXPECT_TRUE(calls_.madvises.empty());
}

TEST_F(Prefetch, RangeStartingAtThePendingEndIsMerged) {
  // The first range rounds up to end at 4096, exactly where the second starts, so one 8192-byte
  // piece covers both.
  PrefetchRange ranges[] = {{0, 100}, {4096, 100}};
  PrefetchPages(base(), 1 << 20, ranges, 0);
  EXPECT_EQ(calls_.batches, (Batches{{{0, 2 * kPage}}}));
}

TEST_F(Prefetch, OnlyAscendingNeighboursMerge) {
  // Page 3 followed by page 1 stays as two pieces in the order given. The last range ends at 6 *
  // kPage + 10, so it reaches into page 6 and extends the piece begun on page 5 to two pages.
  PrefetchRange ranges[] = {{3 * kPage, 10}, {kPage, 10}, {5 * kPage, 1}, {5 * kPage + 10, kPage}};
  PrefetchPages(base(), 1 << 20, ranges, 0);
  EXPECT_EQ(calls_.batches, (Batches{{{3 * kPage, kPage}, {kPage, kPage}, {5 * kPage, 2 * kPage}}}));
}

TEST_F(Prefetch, LongRunsAreCutIntoWholePagePieces) {
  PrefetchRange ranges[] = {{0, 40960}};
  PrefetchPages(base(), 1 << 20, ranges, 10000);  // rounded up to 12288
  // 40960 bytes are ten pages: three pieces of three pages, then one page left over.
  EXPECT_EQ(calls_.batches, (Batches{{{0, 12288}, {12288, 12288}, {24576, 12288}, {36864, 4096}}}));
  calls_.batches.clear();
  PrefetchPages(base(), 1 << 20, ranges, 1);  // one page at least
  ASSERT_EQ(calls_.batches.size(), 1u);
  EXPECT_EQ(calls_.batches[0].size(), 10u);
}

TEST_F(Prefetch, RangesAreClampedToTheMapping) {
  PrefetchRange ranges[] = {{5000, 0}, {5000, 100}, {6000, 1 << 20}, {8000, 1}};
  // 8000 is past the 7000-byte mapping: ignored. The others cut at the page
  // holding the last byte.
  PrefetchPages(base(), 7000, ranges, 0);
  // The range at 6000 is cut at 7000, which rounds up to 8192, so all that remains is page 1.
  EXPECT_EQ(calls_.batches, (Batches{{{kPage, kPage}}}));
  calls_.batches.clear();
  PrefetchPages(nullptr, 7000, ranges, 0);
  PrefetchPages(base(), 0, ranges, 0);
  EXPECT_TRUE(calls_.batches.empty());
}

TEST_F(Prefetch, SixtyFivePiecesFlushSixtyFourWhileAdding) {
  // With a gap of one page between ranges nothing merges. After 64 calls, 63 pieces are queued and
  // the last is still pending, so no kernel call has been made.
  PagePrefetcher prefetcher(base(), 1 << 20, 0);
  // Each range is queued when the next one, not touching it, arrives.
  for (size_t i = 0; i < 64; ++i) prefetcher.AddRange(i * 2 * kPage, 1);
  EXPECT_TRUE(calls_.batches.empty());
  // Pushes the 64th piece, at page 126, into the queue, which sends the full batch. This range
  // itself stays pending until Flush.
  prefetcher.AddRange(64 * 2 * kPage, 1);
  ASSERT_EQ(calls_.batches.size(), 1u);
  EXPECT_EQ(calls_.batches[0].size(), 64u);
  EXPECT_EQ(calls_.batches[0][63], (Piece{126 * kPage, kPage}));
  prefetcher.Flush();
  ASSERT_EQ(calls_.batches.size(), 2u);
  EXPECT_EQ(calls_.batches[1], (std::vector<Piece>{{128 * kPage, kPage}}));
  prefetcher.Flush();  // nothing left
  EXPECT_EQ(calls_.batches.size(), 2u);
}

TEST_F(Prefetch, DestructionFlushes) {
  {
    PagePrefetcher prefetcher(base(), 1 << 20, 0);
    prefetcher.AddRange(0, 1);
  }
  EXPECT_EQ(calls_.batches, (Batches{{{0, kPage}}}));
}

TEST_F(Prefetch, MadviseOnOlderDevices) {
  Use(false);
  PrefetchRange ranges[] = {{0, 40960}};
  PrefetchPages(base(), 1 << 20, ranges, 16384);
  EXPECT_TRUE(calls_.batches.empty());
  // Without process_madvise each piece takes a call of its own, still cut at the given limit:
  // 16384 + 16384 + 8192 = 40960.
  EXPECT_EQ(calls_.madvises, (std::vector<Piece>{{0, 16384}, {16384, 16384}, {32768, 8192}}));
}

TEST_F(Prefetch, FailedProcessMadviseFallsBack) {
  calls_.fail_process_madvise = true;
  PrefetchRange ranges[] = {{0, 1}, {3 * kPage, 1}};
  PrefetchPages(base(), 1 << 20, ranges, 0);
  // The failed batch is tried once, then each of its pieces is repeated through madvise.
  EXPECT_EQ(calls_.batches.size(), 1u);
  EXPECT_EQ(calls_.madvises, (std::vector<Piece>{{0, kPage}, {3 * kPage, kPage}}));
}

TEST(PrefetchSystemChoice, ApiLevelAndPageSize) {
  EXPECT_FALSE(ShouldUseProcessMadvise(-1));
  EXPECT_FALSE(ShouldUseProcessMadvise(30));
  EXPECT_TRUE(ShouldUseProcessMadvise(31));
  EXPECT_EQ(SanitizePageSize(0), 4096u);
  EXPECT_EQ(SanitizePageSize(-4096), 4096u);
  // 3000 is not a power of two and is replaced by 4096, like zero and negative values; 16384 is
  // kept.
  EXPECT_EQ(SanitizePageSize(3000), 4096u);
  EXPECT_EQ(SanitizePageSize(16384), 16384u);
}

// The real kernel path: advice on a real mapping is harmless and silent.
TEST(PrefetchSystemChoice, RealMapping) {
  const size_t size = 64 * DefaultPrefetchSystem().page_size;
  void* map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(map, MAP_FAILED);
  PrefetchRange ranges[] = {{0, size}, {size / 2, 10}};
  PrefetchPages(map, size, ranges, 0);
  // A limit of 1 byte cuts the first range alone into 64 one-page pieces, enough to fill a batch.
  PrefetchPages(map, size, ranges, 1);
  munmap(map, size);
}

}  // namespace
}  // namespace korvane::bndcache
