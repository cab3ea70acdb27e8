/*
 * Exercises the writer of a single cache file: what it accepts as chunks, the bytes it installs,
 * and when it calls an existing file current. Most tests create a writer for a small package, add
 * chunks, write, and then read the result back through BndCache or as raw bytes. CacheImage builds
 * files independently of the writer, both as the expected output and as damaged input. The last
 * test lets two writers and a reader compete for one cache name.
 */
#include "bnd_cache/cache_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string.h>

#include <atomic>
#include <string>
#include <thread>

#include "bnd_cache/target_crc.h"
#include "bnd_cache_testing/cache_image.h"
#include "bnd_cache_testing/temp_dir.h"
#include "korvane-base/file.h"
#include "log/log_test.h"
#include "writer_test_util.h"

namespace korvane::bndcache {
namespace {

using korvane::base::unique_fd;
using testing::CacheImage;
using testing::TempDir;
using testing_util::FakeHandler;
using testing_util::ScopedHandler;

class CacheWriter : public ::testing::Test {
 protected:
  void SetUp() override {
    package_ = dir_.Join("app.bnd");
    ASSERT_TRUE(korvane::base::WriteStringToFd("package", unique_fd(open(
        package_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644))));
    cache_dir_path_ = dir_.Join("cache");
    ASSERT_EQ(mkdir(cache_dir_path_.c_str(), 0755), 0);
    cache_dir_.reset(open(cache_dir_path_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(cache_dir_.ok());
  }

  // A writer works from the package's stat data as of its creation, so tests that change the
  // package create a new one afterwards.
  std::unique_ptr<BndCacheWriter> NewWriter() {
    return BndCacheWriter::Create(package_, cache_dir_);
  }
  std::string CacheFile() const {
    return cache_dir_path_ + "/" + BndCache::CacheNameForBndPath(package_);
  }
  std::string ReadCache() const {
    std::string bytes;
    korvane::base::ReadFileToString(CacheFile(), &bytes);
    return bytes;
  }
  // The hash is computed from stat data alone, so a changed modification time alters it even when
  // the content stays the same.
  uint64_t PackageHash() const {
    struct stat st;
    stat(package_.c_str(), &st);
    return GenerateTargetCrc(st);
  }

  TempDir dir_;
  std::string package_;
  std::string cache_dir_path_;
  unique_fd cache_dir_;
};

// Two chunks of 100 and 0 bytes: header and descriptors take 56 bytes, the
// first payload sits at 64 and ends at 164, the empty one at 192.
TEST_F(CacheWriter, WorkedFileIsByteForByteTheFormat) {
  auto writer = NewWriter();
  ASSERT_NE(writer, nullptr);
  const std::string payload(100, 'z');
  // Hands over a copy, since payload is compared with the file further down.
  ASSERT_EQ(writer->AddChunk(ChunkType::kZipCache, 5, std::string(payload)), 0);
  // An empty payload is a valid chunk: it gets a descriptor and an aligned offset but adds no
  // bytes of its own.
  ASSERT_EQ(writer->AddChunk(ChunkType::kResourceCache, 9, std::span<const uint8_t>()), 0);
  EXPECT_EQ(writer->ChunkCount(), 2u);
  EXPECT_EQ(writer->ByteSize(), 192u);
  ASSERT_EQ(writer->Write(), 0);

  CacheImage expected;
  expected.target_hash = PackageHash();
  expected.chunks = {{0, 5, payload}, {1, 9, ""}};
  const std::string bytes = ReadCache();
  ASSERT_EQ(bytes.size(), 192u);
  EXPECT_EQ(bytes, expected.Build());
  // The gap from the end of the table at 56 to the first payload at 64 must be zeroed, as must the
  // 28 bytes from 164 to 192.
  EXPECT_EQ(bytes.substr(56, 8), std::string(8, '\0'));
  EXPECT_EQ(bytes.substr(64, 100), payload);
  EXPECT_EQ(bytes.substr(164), std::string(28, '\0'));
  uint32_t second[4];
  // A descriptor is 16 bytes, so the second one starts at 40 and ends with the table at 56. Its
  // last two words are size and offset. memcpy avoids any assumption about the alignment of the
  // string's bytes.
  memcpy(second, bytes.data() + 40, sizeof(second));
  EXPECT_EQ(second[2], 0u);    // size
  EXPECT_EQ(second[3], 192u);  // offset

  OpenResult opened = BndCache::Open(package_.c_str(), cache_dir_);
  ASSERT_TRUE(opened.ok()) << opened.error();
  EXPECT_EQ(opened->Chunk(ChunkType::kZipCache, 5).size(), 100u);
  EXPECT_TRUE(writer->CacheUpToDate());

  // Touching the package changes its freshness hash.
  struct timespec times[2] = {{0, UTIME_OMIT}, {12345, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, package_.c_str(), times, 0), 0);
  EXPECT_FALSE(NewWriter()->CacheUpToDate());
}

// The refusal comes without side effects: neither the cache nor its temporary file may appear.
TEST_F(CacheWriter, WritesNothingWithoutChunks) {
  auto writer = NewWriter();
  EXPECT_EQ(writer->Write(), -EINVAL);
  EXPECT_NE(access(CacheFile().c_str(), F_OK), 0);
  EXPECT_NE(access((CacheFile() + ".tmp").c_str(), F_OK), 0);
}

TEST_F(CacheWriter, RefusesBadChunksAndReplacesInPlace) {
  auto writer = NewWriter();
  korvane::logtest::LogCapture log;
  // Types run from 0 to kChunkSlots - 1, so 3 is the first one out of range.
  EXPECT_EQ(writer->AddChunk(static_cast<ChunkType>(3), 1, std::string("x")), -EINVAL);
  EXPECT_EQ(log.records().back().message, "BndCache: Invalid chunk type 3");
  EXPECT_EQ(writer->AddChunk(ChunkType::kZipCache, 0, std::string("x")), -EINVAL);
  EXPECT_EQ(log.records().back().message, "BndCache: Invalid chunk version 0");
  EXPECT_EQ(writer->AddChunk(ChunkType::kZipCache, -4, std::string("x")), -EINVAL);
  // A refused chunk leaves the writer as it was, and valid chunks can still be added afterwards.
  EXPECT_EQ(writer->ChunkCount(), 0u);

  ASSERT_EQ(writer->AddChunk(ChunkType::kResourceCache, 8, std::string("first")), 0);
  ASSERT_EQ(writer->AddChunk(ChunkType::kZipCache, 5, std::string("zip")), 0);
  // The second resource chunk takes over the place of the first, with its own version and payload,
  // so the count stays at two.
  ASSERT_EQ(writer->AddChunk(ChunkType::kResourceCache, 9, std::string("second")), 0);
  EXPECT_EQ(writer->ChunkCount(), 2u);
  ASSERT_EQ(writer->Write(), 0);
  OpenResult opened = BndCache::OpenFromCachePath(CacheFile().c_str(), -1);
  ASSERT_TRUE(opened.ok());
  ASSERT_EQ(opened->Chunks().size(), 2u);
  // Chunks are stored in the order their types were first added, not by type number: resources
  // came first and keep position 0 despite the replacement.
  EXPECT_EQ(opened->Chunks()[0].type, 1u);
  EXPECT_EQ(opened->Chunks()[0].version, 9);
  auto res = opened->Chunk(ChunkType::kResourceCache, 9);
  EXPECT_EQ(std::string(res.begin(), res.end()), "second");
}

TEST_F(CacheWriter, CreateRefusesWhatCannotBeCached) {
  EXPECT_EQ(BndCacheWriter::Create("", cache_dir_), nullptr);
  EXPECT_EQ(BndCacheWriter::Create("/modrack/x.bnd", cache_dir_), nullptr);
  korvane::logtest::LogCapture log;
  EXPECT_EQ(BndCacheWriter::Create(dir_.Join("missing.bnd"), cache_dir_), nullptr);
  // rfind with position 0 matches only at the start, so this checks the prefix and leaves the rest
  // of the message open.
  EXPECT_EQ(log.records().back().message.rfind("Failed to stat BND: " + dir_.Join("missing.bnd"), 0),
            0u);
}

// The cache follows the package's mode without group and world write, and
// belongs to the cache directory's owner.
TEST_F(CacheWriter, ModeFollowsThePackageWithoutOthersWriteBits) {
  // The cache mode is the package mode with 022 removed: 0666 becomes 0644, 0777 becomes 0755, and
  // 0622 becomes 0600.
  const struct {
    mode_t package;
    mode_t cache;
  } cases[] = {{0640, 0640}, {0644, 0644}, {0666, 0644}, {0777, 0755}, {0600, 0600}, {0622, 0600}};
  // Giving a directory to another owner normally takes root, so the ownership half of the test is
  // skipped for other users.
  const bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(chown(cache_dir_path_.c_str(), 1234, 5678), 0);
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.package);
    // The mode has to change before the writer is created, because that is when the package is
    // examined.
    ASSERT_EQ(chmod(package_.c_str(), c.package), 0);
    auto writer = NewWriter();
    ASSERT_EQ(writer->AddChunk(ChunkType::kZipCache, 5, std::string("p")), 0);
    ASSERT_EQ(writer->Write(), 0);
    struct stat st;
    ASSERT_EQ(stat(CacheFile().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.cache);
    if (root) {
      EXPECT_EQ(st.st_uid, 1234u);
      EXPECT_EQ(st.st_gid, 5678u);
    }
  }
}

TEST_F(CacheWriter, RecreatesACacheDirectoryRemovedUnderItsDescriptor) {
  // The override is process-wide; the previous value is put back at the end for the tests that
  // follow.
  const std::string previous = BndCache::SetCacheDirectoryOverride(dir_.Join("cache2"));
  korvane::base::borrowed_fd dir = BndCache::GetCacheDirectoryFd(true);
  ASSERT_TRUE(dir.ok());
  // The descriptor in dir now refers to a deleted directory, in which no file can be created. The
  // writer has to make the directory anew and write there.
  ASSERT_EQ(rmdir(dir_.Join("cache2").c_str()), 0);
  // The constructor takes the stat data and the descriptor directly, which lets the test choose a
  // descriptor that Create would not be given.
  BndCacheWriter writer(package_, BndCache::CacheNameForBndPath(package_), [&] {
    struct stat st;
    stat(package_.c_str(), &st);
    return st;
  }(), dir);
  ASSERT_EQ(writer.AddChunk(ChunkType::kZipCache, 5, std::string("p")), 0);
  EXPECT_EQ(writer.Write(), 0);
  EXPECT_EQ(access((dir_.Join("cache2") + "/" + writer.cache_name()).c_str(), F_OK), 0);

  // Without any descriptor the writer works by path.
  ASSERT_EQ(unlink((dir_.Join("cache2") + "/" + writer.cache_name()).c_str()), 0);
  BndCacheWriter by_path(package_, writer.cache_name(), [&] {
    struct stat st;
    stat(package_.c_str(), &st);
    return st;
  }(), -1);
  ASSERT_EQ(by_path.AddChunk(ChunkType::kZipCache, 5, std::string("p")), 0);
  EXPECT_EQ(by_path.Write(), 0);
  OpenResult reopened = BndCache::Open(package_.c_str(), BndCache::GetCacheDirectoryFd(false));
  EXPECT_TRUE(reopened.ok()) << reopened.error();
  BndCache::SetCacheDirectoryOverride(previous);
}

// The up-to-date check: header, hash, descriptors, and versions against
// the registered handlers (unregistered types are not version-checked).
TEST_F(CacheWriter, UpToDateChecksHeaderHashAndHandlerVersions) {
  FakeHandler resources(ChunkType::kResourceCache, 9);
  ScopedHandler slot1(ChunkType::kResourceCache, &resources);
  // Empties the zip slot, so there is no expected version to hold a zip chunk against.
  ScopedHandler slot0(ChunkType::kZipCache, nullptr);
  const uint64_t hash = PackageHash();
  // Starts from a valid two-chunk image and applies the change of one case, so a failure points to
  // the rule that case is about.
  auto image = [&](auto&& change) {
    CacheImage c;
    c.target_hash = hash;
    c.chunks = {{0, 5, "zip"}, {1, 9, "res"}};
    change(c);
    return c;
  };
  // With two chunks the table ends at byte 56. An offset of 48 therefore lies inside it, 57 is
  // past it but unaligned, and a file of 50 bytes ends before the table does.
  const struct {
    const char* what;
    CacheImage image;
    bool up_to_date;
  } cases[] = {
      {"current", image([](CacheImage&) {}), true},
      {"zip type without handler, any version", image([](CacheImage& c) { c.chunks[0].version = 77; }), true},
      {"resource version the handler no longer expects",
       image([](CacheImage& c) { c.chunks[1].version = 8; }), false},
      {"other hash", image([&](CacheImage& c) { c.target_hash = hash + 1; }), false},
      {"bad magic", image([](CacheImage& c) { c.magic = 0; }), false},
      {"container version 1", image([](CacheImage& c) { c.version = 1; }), false},
      {"no chunks", image([](CacheImage& c) { c.chunks.clear(); }), false},
      {"four chunks", image([](CacheImage& c) { c.chunks.push_back({2, 1, "x"}); c.chunks.push_back({2, 1, "y"}); }), false},
      {"type 3", image([](CacheImage& c) { c.chunks[0].type = 3; }), false},
      {"version 0", image([](CacheImage& c) { c.chunks[0].version = 0; }), false},
      {"unaligned offset", image([](CacheImage& c) { c.chunks[0].offset = 57; }), false},
      {"offset inside the table", image([](CacheImage& c) { c.chunks[0].offset = 48; }), false},
      {"size past the end", image([](CacheImage& c) { c.chunks[1].size = 4096; }), false},
      {"cut inside the table", image([](CacheImage& c) { c.file_size = 50; }), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(c.image.WriteTo(CacheFile()));
    // A new writer for each image takes the check through the file just written.
    EXPECT_EQ(NewWriter()->CacheUpToDate(), c.up_to_date);
  }
  BndCacheWriter no_dir(package_, BndCache::CacheNameForBndPath(package_), [&] {
    struct stat st;
    stat(package_.c_str(), &st);
    return st;
  }(), -1);
  EXPECT_FALSE(no_dir.CacheUpToDate());
}

// Two writers of one cache name at once (as two processes would): whatever
// interleaving, the installed file is always one writer's complete file.
TEST_F(CacheWriter, RacingWritersOfOneNameNeverInstallATornFile) {
  // At 256 KiB a file takes long enough to write for the two writers and the reader to overlap.
  constexpr size_t kSize = 1 << 18;
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0}, seen{0};
  auto write_loop = [&](char fill) {
    for (int i = 0; i < 60; ++i) {
      auto writer = NewWriter();
      // Results are ignored on purpose: a writer may lose the race and fail, which is allowed as
      // long as no broken file is installed.
      writer->AddChunk(ChunkType::kZipCache, 5, std::string(kSize, fill));
      writer->Write();
    }
  };
  std::thread reader([&] {
    while (!stop.load()) {
      OpenResult opened = BndCache::OpenFromCachePath(CacheFile().c_str(), -1);
      if (!opened.ok()) {
        // EINVAL means a file was there but did not pass validation. Other errors, such as no file
        // yet, say nothing about tearing.
        if (opened.error() == EINVAL) torn.fetch_add(1);
        continue;
      }
      auto payload = opened->Chunk(ChunkType::kZipCache, 5);
      seen.fetch_add(1);
      // Each writer fills its payload with one letter, so a mix of both differs from a run of its
      // first byte. The size test comes first, which keeps payload[0] from being read when the
      // payload is empty.
      if (payload.size() != kSize || std::string(payload.begin(), payload.end()) !=
                                         std::string(kSize, static_cast<char>(payload[0]))) {
        torn.fetch_add(1);
      }
    }
  });
  {
    korvane::logtest::LogCapture quiet;  // the losers' rename failures
    std::thread a(write_loop, 'a'), b(write_loop, 'b');
    a.join();
    b.join();
  }
  // The reader is stopped only after both writers have finished, so it watches throughout the
  // race.
  stop.store(true);
  reader.join();
  EXPECT_EQ(torn.load(), 0);
  // Holds even if the reader never caught a file: once the race is over, a valid cache must be in
  // place.
  EXPECT_TRUE(BndCache::OpenFromCachePath(CacheFile().c_str(), -1).ok());
}

}  // namespace
}  // namespace korvane::bndcache
