// Opening the cache of a package by path, by descriptor, or both.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "bnd_cache/bnd_cache.h"
#include "bnd_cache/target_crc.h"
#include "bnd_cache_testing/cache_image.h"
#include "bnd_cache_testing/temp_dir.h"
#include "korvane/properties_test.h"
#include "test_paths.h"

namespace korvane::bndcache {
namespace {

using testing::CacheImage;
using testing::TempDir;

// Each test starts with one package file and an empty cache directory. Tests add caches through
// WriteCache or CacheImage and pass cache_dir_ to Open.
class OpenCache : public ::testing::Test {
 protected:
  void SetUp() override {
    // Properties outlive a single test, so they are cleared on both sides of it; a leftover
    // disable switch would make every Open here fail.
    korvane_test_clear_properties();
    BndCache::SetCacheDirectoryOverride(dir_.Join("cache"));
    cache_dir_ = BndCache::GetCacheDirectoryFd(true).get();
    ASSERT_GE(cache_dir_, 0);
    ASSERT_EQ(mkdir(dir_.Join("pkg").c_str(), 0755), 0);
    package_ = dir_.Join("pkg/base.bnd");
    WritePackage("PK\x05\x06 package bytes");
  }
  void TearDown() override {
    BndCache::SetCacheDirectoryOverride("");
    korvane_test_clear_properties();
  }

  // Truncates and rewrites the same file, so a package that is already open sees the new size and
  // times. A failed assertion returns from this helper only, not from the test calling it.
  void WritePackage(const std::string& content) {
    int fd = open(package_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    close(fd);
  }

  // Writes a cache under the name of `name_path` holding the current hash of
  // the package file.
  void WriteCache(const std::string& name_path) {
    // The hash is taken from the file as it is now. Any later change to the package makes this
    // cache stale until WriteCache is called again. `name_path` affects only the file name, never
    // the hash.
    struct stat st;
    ASSERT_EQ(stat(package_.c_str(), &st), 0);
    CacheImage image;
    image.target_hash = GenerateTargetCrc(st);
    image.chunks = {{0, 5, "zip"},
                    {1, 9, "res"}};
    ASSERT_TRUE(image.WriteTo(dir_.Join("cache/" + BndCache::CacheNameForBndPath(name_path))));
  }

  TempDir dir_;
  std::string package_;
  int cache_dir_ = -1;
};

struct PathCase {
  const char* name;
  std::string path;
  // Positive errno value expected from Open, or 0 when the cache should open.
  int error;
  std::string found_as;  // the package path of the opened cache
};

TEST_F(OpenCache, ByPath) {
  WriteCache(package_);
  ASSERT_EQ(symlink(dir_.Join("pkg").c_str(), dir_.Join("link").c_str()), 0);
  // Must stay open until the loop is done, because the /proc/self/fd case resolves through this
  // descriptor.
  int fd = open(package_.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const PathCase cases[] = {
      {"canonical", package_, 0, package_},
      {"relative", RelativeFromCwd(package_), 0, package_},
      {"dotted", dir_.Join("pkg/./base.bnd"), 0, package_},
      {"dot-dot", dir_.Join("pkg/../pkg/base.bnd"), 0, package_},
      {"double slash", dir_.Join("pkg//base.bnd"), 0, package_},
      {"through a symbolic link", dir_.Join("link/base.bnd"), 0, package_},
      {"through /proc/self/fd", "/proc/self/fd/" + std::to_string(fd), 0, package_},
      {"missing package", dir_.Join("pkg/none.bnd"), ENOENT, ""},
      {"module package", "/modrack/com.x/base.bnd", EOPNOTSUPP, ""},
      {"empty path", "", EINVAL, ""},
  };
  for (const PathCase& c : cases) {
    SCOPED_TRACE(c.name);
    OpenResult result = BndCache::Open(c.path.c_str(), cache_dir_);
    EXPECT_EQ(result.error(), c.error);
    // Failing cases have no cache to look into, so their found_as is not compared.
    if (result.ok()) {
      EXPECT_EQ(result->bnd_path(), c.found_as);
      EXPECT_TRUE(result->UpToDate());
      // Finds the chunk written as version 5 with the payload "zip", hence 3 bytes.
      EXPECT_EQ(result->Chunk(ChunkType::kZipCache, 5).size(), 3u);
    }
  }
  EXPECT_EQ(BndCache::Open(nullptr, cache_dir_).error(), EINVAL);
  close(fd);
}

TEST_F(OpenCache, ByDescriptor) {
  WriteCache(package_);
  int fd = open(package_.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  OpenResult only_fd = BndCache::Open(fd, nullptr, cache_dir_);
  ASSERT_TRUE(only_fd.ok()) << only_fd.error();
  EXPECT_EQ(only_fd->bnd_path(), package_);
  // The path given with the descriptor is not canonical, yet the cache is found and reports the
  // canonical package path.
  OpenResult both = BndCache::Open(fd, dir_.Join("pkg/./base.bnd").c_str(), cache_dir_);
  ASSERT_TRUE(both.ok());
  EXPECT_EQ(both->bnd_path(), package_);
  // A bad descriptor is an error even when the path beside it would be enough to find the cache.
  EXPECT_EQ(BndCache::Open(-1, package_.c_str(), cache_dir_).error(), EINVAL);
  EXPECT_EQ(BndCache::OpenInternal(nullptr, -1, cache_dir_).error(), EINVAL);
  EXPECT_EQ(BndCache::OpenInternal("", -1, cache_dir_).error(), EINVAL);
  close(fd);
}

TEST_F(OpenCache, NoCacheDirectory) {
  WriteCache(package_);
  // The cache exists in the override directory, but Open does not fall back to it for -1, unlike
  // the maintenance functions.
  EXPECT_EQ(BndCache::Open(package_.c_str(), -1).error(), ENOENT);
}

TEST_F(OpenCache, NoCacheForThePackage) {
  EXPECT_EQ(BndCache::Open(package_.c_str(), cache_dir_).error(), ENOENT);
}

TEST_F(OpenCache, MalformedCacheIsReportedNotRemoved) {
  CacheImage bad;
  // CacheImage writes version 2 by default; the rest of this image is well formed.
  bad.version = 1;
  bad.chunks = {{0, 5, "zip"}};
  const std::string cache = dir_.Join("cache/" + BndCache::CacheNameForBndPath(package_));
  ASSERT_TRUE(bad.WriteTo(cache));
  EXPECT_EQ(BndCache::Open(package_.c_str(), cache_dir_).error(), EINVAL);
  EXPECT_EQ(access(cache.c_str(), F_OK), 0);
}

TEST_F(OpenCache, FifoUnderTheCacheNameDoesNotBlock) {
  const std::string cache = dir_.Join("cache/" + BndCache::CacheNameForBndPath(package_));
  // Opening a FIFO for reading normally waits for a writer, and none ever comes here.
  ASSERT_EQ(mkfifo(cache.c_str(), 0644), 0);
  alarm(30);  // a blocked open fails the test instead of hanging it
  EXPECT_EQ(BndCache::Open(package_.c_str(), cache_dir_).error(), EINVAL);
  // Cancels the timer, which would otherwise end the process during a later test.
  alarm(0);
}

TEST_F(OpenCache, RewrittenPackageIsStale) {
  WriteCache(package_);
  OpenResult before = BndCache::Open(package_.c_str(), cache_dir_);
  ASSERT_TRUE(before.ok());
  // The size goes from 18 to 27 bytes, so the hash differs even if the clock has not visibly
  // moved. The cache opened earlier must notice as well, since UpToDate looks at the package
  // again.
  WritePackage("a different, longer package");
  EXPECT_EQ(BndCache::Open(package_.c_str(), cache_dir_).error(), EINVAL);
  EXPECT_FALSE(before->UpToDate());

  // Same size, only the times move.
  WriteCache(package_);
  ASSERT_TRUE(BndCache::Open(package_.c_str(), cache_dir_).ok());
  // UTIME_OMIT leaves the access time alone; only the modification time is set, to 1800000000
  // seconds and 5 nanoseconds. The kernel updates the change time by itself.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1800000000, 5}};
  ASSERT_EQ(utimensat(AT_FDCWD, package_.c_str(), times, 0), 0);
  EXPECT_EQ(BndCache::Open(package_.c_str(), cache_dir_).error(), EINVAL);
}

TEST_F(OpenCache, PackageDeletedWhileOpen) {
  WriteCache(package_);
  int fd = open(package_.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // The open descriptor keeps the file's contents alive, but its link count drops to 0.
  ASSERT_EQ(unlink(package_.c_str()), 0);
  // The kernel path ends in " (deleted)".
  EXPECT_EQ(BndCache::Open(fd, nullptr, cache_dir_).error(), ENOENT);
  // Tried first under its old name, the cache is found but the package has
  // no links left.
  EXPECT_EQ(BndCache::Open(fd, package_.c_str(), cache_dir_).error(), EINVAL);
  close(fd);
}

TEST_F(OpenCache, ProcPathIsNeverTriedDirectly) {
  int fd = open(package_.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  // The hash inside is right and only the name is wrong. If Open looked up the caller's spelling
  // as given, it would succeed here, so ENOENT shows that it does not.
  WriteCache(proc);  // only under the /proc name
  EXPECT_EQ(BndCache::Open(proc.c_str(), cache_dir_).error(), ENOENT);
  close(fd);
}

TEST_F(OpenCache, NonCanonicalNameIsNeverTriedDirectly) {
  const std::string dotted = dir_.Join("pkg/./base.bnd");
  WriteCache(dotted);  // only under the dotted name
  EXPECT_EQ(BndCache::Open(dotted.c_str(), cache_dir_).error(), ENOENT);
  // Now a cache exists under the canonical name too, and the same dotted path leads to it.
  WriteCache(package_);
  OpenResult result = BndCache::Open(dotted.c_str(), cache_dir_);
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result->bnd_path(), package_);
}

TEST_F(OpenCache, SwitchedOff) {
  WriteCache(package_);
  korvane_test_set_property("debug.bnd_cache.disable", "true");
  // The property is read again on each Open: setting it blocks this call, and emptying it lets the
  // next one through.
  EXPECT_EQ(BndCache::Open(package_.c_str(), cache_dir_).error(), EOPNOTSUPP);
  korvane_test_set_property("debug.bnd_cache.disable", "");
  EXPECT_TRUE(BndCache::Open(package_.c_str(), cache_dir_).ok());
  BndCache::SetEnabled(false);
  EXPECT_EQ(BndCache::Open(package_.c_str(), cache_dir_).error(), EOPNOTSUPP);
  // TearDown does not undo SetEnabled, so leaving it off would break the tests that run later in
  // this process.
  BndCache::SetEnabled(true);
  EXPECT_TRUE(BndCache::Open(package_.c_str(), cache_dir_).ok());
}

}  // namespace
}  // namespace korvane::bndcache
