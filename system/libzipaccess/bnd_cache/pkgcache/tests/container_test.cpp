// The container format: validation order and errno values, and accessors
// that stay inside the mapping whatever the file says.
#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bnd_cache/bnd_cache.h"
#include "bnd_cache_testing/cache_image.h"
#include "bnd_cache_testing/temp_dir.h"

namespace korvane::bndcache {
namespace {

using testing::CacheImage;
using testing::ChunkSpec;
using testing::TempDir;

// Copies by pointer and length, so an embedded zero byte would not cut the result short and an
// empty span gives an empty string.
std::string AsString(std::span<const uint8_t> bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// The valid baseline that other tests damage. Each entry is type, version and payload; with a
// 24-byte header and 16-byte descriptors its table ends at 24 + 2 * 16 = 56, which the offsets
// used in the cases below rely on.
CacheImage TwoChunks() {
  CacheImage image;
  image.target_hash = 0x1122334455667788ULL;
  image.chunks = {{0, 5, "zip-index"},
                  {1, 9, "resource-table"}};
  return image;
}

// One row of the validation table. Only the pointer to the name is kept, so it has to outlive the
// row, as string literals do.
struct ContainerCase {
  const char* name;
  CacheImage image;
  int error;  // 0: opens
};

std::vector<ContainerCase> ContainerCases() {
  std::vector<ContainerCase> cases;
  // Each row edits a fresh TwoChunks(), so changes never carry over from one case to the next and
  // a refused file differs from a valid one only by its own edit.
  auto add = [&](const char* name, int error, auto&& edit) {
    CacheImage image = TwoChunks();
    edit(image);
    cases.push_back({name, image, error});
  };
  auto keep = [](CacheImage&) {};
  add("two chunks", 0, keep);
  add("one chunk", 0, [](CacheImage& i) { i.chunks.resize(1); });
  add("three chunks", 0, [](CacheImage& i) { i.chunks.push_back({2, 1}); });
  add("bare header of 24 bytes", EINVAL, [](CacheImage& i) { i.chunks.clear(); });
  // One byte less than the 24-byte header.
  add("23 bytes", EINVAL, [](CacheImage& i) { i.file_size = 23; });
  add("count 0 with descriptors", EINVAL, [](CacheImage& i) { i.chunk_count = 0; });
  // Three chunks open in the row above, so four is the first count over the limit.
  add("count 4", EINVAL, [](CacheImage& i) {
    i.chunks.push_back({2, 1});
    i.chunks.push_back({2, 1});
  });
  add("bad magic", EINVAL, [](CacheImage& i) { i.magic = 0x63646E63; });
  add("version 1", EINVAL, [](CacheImage& i) { i.version = 1; });
  add("version 3", EINVAL, [](CacheImage& i) { i.version = 3; });
  // Three descriptors need 24 + 3 * 16 = 72 bytes but the file has 56. The first chunk is empty
  // and lies at 40, inside the file, so its own range gives no reason to refuse.
  add("table past the end", EINVAL, [](CacheImage& i) {
    i.chunk_count = 3;
    i.chunks.resize(1);
    i.chunks[0].offset = 40;
    i.chunks[0].size = 0;
    i.file_size = 24 + 16 * 2;
  });
  add("offsets aligned to 8 but not 32", 0, [](CacheImage& i) {
    i.alignment = 8;
    i.chunks[0].payload = "12345678";
  });
  add("offset not a multiple of 8", EINVAL, [](CacheImage& i) { i.alignment = 4; });
  // The table covers bytes 24 to 56. Offset 48 is a multiple of 8 and 48 + 8 ends within the file,
  // which leaves the overlap with the table as the only fault.
  add("offset inside the descriptor table", EINVAL, [](CacheImage& i) {
    i.chunks[0].offset = 48;
    i.chunks[0].size = 8;
  });
  // The size is 0 so that the offset alone has to cause the refusal.
  add("offset past the end", EINVAL, [](CacheImage& i) {
    i.chunks[1].offset = 1 << 20;
    i.chunks[1].size = 0;
  });
  // "resource-table" has 14 bytes and is the last payload, so 15 reaches one byte too far.
  add("size past the end", EINVAL, [](CacheImage& i) { i.chunks[1].size = 15; });
  // Added in 32 bits, offset + 0xFFFFFFF0 wraps to offset - 16, which would look like an end
  // inside the file. The sum has to be taken wider, or the size compared with the space left.
  add("size wrapping past 2^32", EINVAL, [](CacheImage& i) { i.chunks[1].size = 0xFFFFFFF0; });
  // The upper bound is inclusive for an empty chunk: an offset equal to the file size still opens.
  add("zero-size payload at the very end", 0, [](CacheImage& i) {
    i.chunks.push_back({2, 1});
  });
  add("zero-size payload past the end", EINVAL, [](CacheImage& i) {
    i.chunks.push_back({2, 1});
    // Build() runs before the new offset is stored, so it measures the file with the empty chunk
    // at its very end; adding 8 keeps the offset a multiple of 8 and moves it just past that end.
    i.chunks[2].offset = static_cast<uint32_t>(i.Build().size() + 8);
  });
  add("unknown types, shared types and reserved are not checked", 0, [](CacheImage& i) {
    i.reserved = 0xFFFFFFFF;
    i.chunks[0].type = 0x10000;
    i.chunks[1].type = 0x10000;
  });
  add("overlapping payloads are not checked", 0, [](CacheImage& i) {
    i.chunks[1].offset = i.PayloadOffsets()[0];
    i.chunks[1].size = 4;
  });
  return cases;
}

// Every row goes through the same x.cache. A file opened by cache path has no package to compare
// with, so even a valid one reports an empty bnd_path and is not up to date.
TEST(BndCacheContainer, OpenFromCachePathChecksInOrder) {
  TempDir dir;
  for (const ContainerCase& c : ContainerCases()) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.image.WriteTo(dir.Join("x.cache")));
    OpenResult result = BndCache::OpenFromCachePath(dir.Join("x.cache").c_str(), -1);
    EXPECT_EQ(result.error(), c.error);
    if (c.error == 0) {
      ASSERT_TRUE(result.ok());
      EXPECT_EQ(result->File()->target_hash, c.image.target_hash);
      EXPECT_EQ(result->Chunks().size(), c.image.chunks.size());
      EXPECT_EQ(result->bnd_path(), "");
      EXPECT_FALSE(result->UpToDate());
    }
  }
}

// An empty span does not mean that the chunk is absent: here Header finds the descriptor while
// Chunk returns nothing. Callers that care about the difference have to ask Header.
TEST(BndCacheContainer, ZeroSizePayloadAtTheEndIsEmpty) {
  TempDir dir;
  CacheImage image = TwoChunks();
  image.chunks = {{0, 5, "abc"}, {1, 9}};
  ASSERT_TRUE(image.WriteTo(dir.Join("x.cache")));
  OpenResult result = BndCache::OpenFromCachePath(dir.Join("x.cache").c_str(), -1);
  ASSERT_TRUE(result.ok());
  const ChunkHeader* last = result->Header(ChunkType::kResourceCache);
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->offset, image.Build().size());
  EXPECT_TRUE(result->Chunk(ChunkType::kResourceCache, 9).empty());
  EXPECT_EQ(AsString(result->Chunk(ChunkType::kZipCache, 5)), "abc");
}

// An O_PATH descriptor is enough as the base of a relative lookup. A name that does not exist
// keeps its ENOENT, whereas an empty or null name is EINVAL.
TEST(BndCacheContainer, RelativeToDirectoryDescriptor) {
  TempDir dir;
  ASSERT_TRUE(TwoChunks().WriteTo(dir.Join("x.cache")));
  int fd = open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(BndCache::OpenFromCachePath("x.cache", fd).ok());
  EXPECT_EQ(BndCache::OpenFromCachePath("y.cache", fd).error(), ENOENT);
  EXPECT_EQ(BndCache::OpenFromCachePath("", fd).error(), EINVAL);
  EXPECT_EQ(BndCache::OpenFromCachePath(nullptr, fd).error(), EINVAL);
  close(fd);
}

TEST(BndCacheContainer, FileOf4GiBIsRefused) {
  // With a 32-bit off_t the size below would be cut to 0.
  if (sizeof(off_t) < 8) GTEST_SKIP() << "32-bit file offsets";
  const off_t four_gib = static_cast<off_t>(int64_t{1} << 32);
  TempDir dir;
  int fd = open(dir.Join("big.cache").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  // The file starts with a valid image, so its size is the only reason left to refuse it.
  const std::string head = TwoChunks().Build();
  ASSERT_EQ(write(fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));
  if (ftruncate(fd, four_gib) != 0) GTEST_SKIP() << "no sparse 4 GiB file here";
  close(fd);
  EXPECT_EQ(BndCache::OpenFromCachePath(dir.Join("big.cache").c_str(), -1).error(), EINVAL);
}

// A FIFO or a directory under a cache name must neither block the reader
// nor count as a cache.
TEST(BndCacheContainer, NonRegularFilesAreMalformed) {
  TempDir dir;
  // Nothing ever opens the FIFO for writing, so an ordinary blocking read-only open would wait for
  // a writer forever.
  ASSERT_EQ(mkfifo(dir.Join("fifo.cache").c_str(), 0644), 0);
  ASSERT_EQ(mkdir(dir.Join("dir.cache").c_str(), 0755), 0);
  alarm(30);  // a blocked open fails the test instead of hanging it
  EXPECT_EQ(BndCache::OpenFromCachePath(dir.Join("fifo.cache").c_str(), -1).error(), EINVAL);
  EXPECT_EQ(BndCache::OpenFromCachePath(dir.Join("dir.cache").c_str(), -1).error(), EINVAL);
  // Cancels the pending SIGALRM, which would otherwise end the process during a later test.
  alarm(0);
}

// Lookup stops at the first descriptor with the wanted type and only then compares versions.
// Version 9 is in the file, but behind version 8 of the same type, so asking for 9 gives nothing.
TEST(BndCacheContainer, FirstDescriptorOfATypeDecides) {
  TempDir dir;
  CacheImage image;
  image.chunks = {{1, 8, "old"},
                  {1, 9, "new"},
                  {0x10000, 5, "high"}};
  ASSERT_TRUE(image.WriteTo(dir.Join("x.cache")));
  OpenResult result = BndCache::OpenFromCachePath(dir.Join("x.cache").c_str(), -1);
  ASSERT_TRUE(result.ok());
  const BndCache& cache = result.value();
  EXPECT_EQ(cache.GetChunkVersion(ChunkType::kResourceCache), 8);
  EXPECT_TRUE(cache.Chunk(ChunkType::kResourceCache, 9).empty());
  EXPECT_EQ(AsString(cache.Chunk(ChunkType::kResourceCache, 8)), "old");
  EXPECT_TRUE(cache.Chunk(ChunkType::kResourceCache, 0).empty());
  // 0x10000 has 1 in its upper half: it is no type at all.
  EXPECT_EQ(cache.Header(ChunkType::kZipCache), nullptr);
  // Cutting 0x10000 to 16 bits would give 0, the value of kZipCache, and would wrongly report
  // version 5 here.
  EXPECT_EQ(cache.GetChunkVersion(ChunkType::kZipCache), 0);
  EXPECT_EQ(cache.Header(static_cast<ChunkType>(2)), nullptr);
}

// GetChunkVersion returns 0 for a type that is absent, so a stored version 0 could not be told
// from a missing chunk. The descriptor stays visible through Header, but its payload is withheld.
TEST(BndCacheContainer, VersionZeroIsNeverServed) {
  TempDir dir;
  CacheImage image;
  image.chunks = {{0, 0, "zero"}};
  ASSERT_TRUE(image.WriteTo(dir.Join("x.cache")));
  OpenResult result = BndCache::OpenFromCachePath(dir.Join("x.cache").c_str(), -1);
  ASSERT_TRUE(result.ok());
  EXPECT_NE(result->Header(ChunkType::kZipCache), nullptr);
  EXPECT_TRUE(result->Chunk(ChunkType::kZipCache, 0).empty());
}

TEST(BndCacheContainer, MovedFromHoldsNothing) {
  TempDir dir;
  ASSERT_TRUE(TwoChunks().WriteTo(dir.Join("x.cache")));
  OpenResult result = BndCache::OpenFromCachePath(dir.Join("x.cache").c_str(), -1);
  ASSERT_TRUE(result.ok());
  // Moves the cache out from inside the result, which still holds a BndCache, now without a
  // mapping. The accessors have to work in that state, so reading it below is intended.
  BndCache moved(std::move(result.value()));
  const BndCache& from = result.value();
  EXPECT_EQ(from.File(), nullptr);
  EXPECT_TRUE(from.Chunks().empty());
  EXPECT_EQ(from.Header(ChunkType::kZipCache), nullptr);
  EXPECT_EQ(from.GetChunkVersion(ChunkType::kZipCache), 0);
  EXPECT_TRUE(from.Chunk(ChunkType::kZipCache, 5).empty());
  EXPECT_FALSE(from.UpToDate());
  EXPECT_EQ(AsString(moved.Chunk(ChunkType::kZipCache, 5)), "zip-index");

  // Starts without a mapping, so whatever it serves after the assignment came from the moved
  // object.
  BndCache assigned({}, nullptr);
  assigned = std::move(moved);
  EXPECT_EQ(moved.File(), nullptr);
  EXPECT_EQ(AsString(assigned.Chunk(ChunkType::kResourceCache, 9)), "resource-table");
}

// A BndCache can be built over any mapping: its accessors must not trust the
// counts, offsets and sizes on disk.
class AnyMapping : public ::testing::Test {
 protected:
  // Builds the cache directly over the file, bypassing the checks of OpenFromCachePath. The checks
  // are EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value.
  BndCache Map(const CacheImage& image, off_t offset = 0) {
    const std::string path = dir_.Join("any.cache");
    EXPECT_TRUE(image.WriteTo(path));
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    struct stat st;
    EXPECT_EQ(fstat(fd, &st), 0);
    auto mapping = korvane::base::MappedFile::FromFd(
        fd, offset, static_cast<size_t>(st.st_size - offset), PROT_READ);
    // The mapping stays valid after its descriptor is closed.
    close(fd);
    EXPECT_NE(mapping, nullptr);
    return BndCache("/some/package.bnd", std::move(mapping));
  }
  TempDir dir_;
};

TEST_F(AnyMapping, ValidatedLayoutReadsAsBefore) {
  BndCache cache = Map(TwoChunks());
  EXPECT_EQ(cache.Chunks().size(), 2u);
  EXPECT_EQ(AsString(cache.Chunk(ChunkType::kZipCache, 5)), "zip-index");
  EXPECT_EQ(AsString(cache.Chunk(ChunkType::kResourceCache, 9)), "resource-table");
  EXPECT_EQ(cache.bnd_path(), "/some/package.bnd");
}

TEST_F(AnyMapping, ChunkTableIsCutAtTheMapping) {
  CacheImage image = TwoChunks();
  image.chunk_count = 100000;
  BndCache cache = Map(image);
  // Only whole descriptors inside the file count; the payload bytes behind
  // the two real descriptors read as zero-filled descriptors.
  const size_t fit = (image.Build().size() - 24) / 16;
  EXPECT_EQ(cache.Chunks().size(), fit);
  EXPECT_EQ(AsString(cache.Chunk(ChunkType::kZipCache, 5)), "zip-index");
}

TEST_F(AnyMapping, ChunksOutsideTheMappingAreEmpty) {
  CacheImage image = TwoChunks();
  image.chunks[0].offset = 1u << 24;  // far past the mapped page
  // Added to the offset in 32 bits this wraps to offset - 1, so a narrow sum would pass as being
  // inside the mapping.
  image.chunks[1].size = 0xFFFFFFFF;
  BndCache cache = Map(image);
  // The descriptor itself lies inside the mapping, so it is still returned; only the payload it
  // points to is refused.
  EXPECT_NE(cache.Header(ChunkType::kZipCache), nullptr);
  EXPECT_TRUE(cache.Chunk(ChunkType::kZipCache, 5).empty());
  EXPECT_TRUE(cache.Chunk(ChunkType::kResourceCache, 9).empty());
}

TEST_F(AnyMapping, ShortOrMisalignedMappingHasNoHeader) {
  CacheImage image;
  image.file_size = 23;
  BndCache short_cache = Map(image);
  EXPECT_EQ(short_cache.File(), nullptr);
  EXPECT_TRUE(short_cache.Chunks().empty());
  EXPECT_FALSE(short_cache.UpToDate());

  // The records are read in place, so they need their natural alignment.
  CacheImage shifted = TwoChunks();
  // Off by 2 is misaligned whatever the header's alignment (8, or 4 on i386).
  BndCache misaligned = Map(shifted, 2);
  EXPECT_EQ(misaligned.File(), nullptr);
  EXPECT_TRUE(misaligned.Chunk(ChunkType::kZipCache, 5).empty());

  // A null mapping behaves like one too short for a header.
  BndCache none({}, nullptr);
  EXPECT_EQ(none.File(), nullptr);
  EXPECT_EQ(none.Header(ChunkType::kZipCache), nullptr);
}

}  // namespace
}  // namespace korvane::bndcache
