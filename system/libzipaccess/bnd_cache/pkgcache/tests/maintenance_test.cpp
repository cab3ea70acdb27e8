// Removing, counting and listing cache files.
#include "bnd_cache/maintenance.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "bnd_cache/bnd_cache.h"
#include "bnd_cache_testing/temp_dir.h"
#include "korvane-testing/syscall_fault.h"

namespace korvane::bndcache {
namespace {

using testing::TempDir;

// Each test gets a cache directory of its own inside a temporary directory. The override has to be
// set before the descriptor is asked for, because it decides which directory is created and
// opened.
class Maintenance : public ::testing::Test {
 protected:
  void SetUp() override {
    BndCache::SetCacheDirectoryOverride(dir_.Join("cache"));
    fd_ = BndCache::GetCacheDirectoryFd(true).get();
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override { BndCache::SetCacheDirectoryOverride(""); }

  void Touch(const std::string& name) {
    close(open(dir_.Join("cache/" + name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
  }
  bool Exists(const std::string& name) {
    return access(dir_.Join("cache/" + name).c_str(), F_OK) == 0;
  }

  TempDir dir_;
  int fd_ = -1;
};

TEST_F(Maintenance, RemoveCacheForBnd) {
  const std::string name = BndCache::CacheNameForBndPath("/data/app/a.bnd");
  // Both ways of naming the directory must behave alike: an open descriptor, or -1 for the
  // override set in SetUp.
  for (int dir : {fd_, -1}) {
    SCOPED_TRACE(dir);
    EXPECT_EQ(RemoveCacheForBnd("/data/app/a.bnd", dir), 0);  // never had one
    Touch(name);
    EXPECT_EQ(RemoveCacheForBnd("/data/app/a.bnd", dir), 0);
    EXPECT_FALSE(Exists(name));
  }
  EXPECT_EQ(RemoveCacheForBnd(nullptr, fd_), -EINVAL);
  EXPECT_EQ(RemoveCacheForBnd("", fd_), -EINVAL);
  // A directory under the cache's name is left alone and reported, as a negated errno value.
  ASSERT_EQ(mkdir(dir_.Join("cache/" + name).c_str(), 0755), 0);
  EXPECT_EQ(RemoveCacheForBnd("/data/app/a.bnd", fd_), -EISDIR);
}

TEST_F(Maintenance, RemoveAllAndCount) {
  for (int dir : {fd_, -1}) {
    SCOPED_TRACE(dir);
    Touch("a.cache");
    Touch("b.tmp");
    Touch("c.txt");
    Touch(".cache");
    Touch(".tmp");
    Touch("x");
    ASSERT_EQ(mkdir(dir_.Join("cache/d.cache").c_str(), 0755), 0);
    EXPECT_EQ(GetCacheCount(dir), 2);  // a.cache and .cache
    // The four are a.cache, b.tmp, .cache and .tmp. The directory d.cache has a matching suffix
    // but is neither counted nor removed.
    EXPECT_EQ(RemoveAllCaches(dir), 4);
    EXPECT_TRUE(Exists("c.txt"));
    EXPECT_TRUE(Exists("x"));
    EXPECT_TRUE(Exists("d.cache"));
    EXPECT_FALSE(Exists("a.cache") || Exists("b.tmp") || Exists(".cache") || Exists(".tmp"));
    EXPECT_EQ(GetCacheCount(dir), 0);
    // The second pass calls mkdir on this name again, which would fail with EEXIST if the
    // directory stayed.
    ASSERT_EQ(rmdir(dir_.Join("cache/d.cache").c_str()), 0);
  }
}

TEST_F(Maintenance, NoDirectoryIsEmpty) {
  BndCache::SetCacheDirectoryOverride(dir_.Join("absent"));
  EXPECT_EQ(RemoveAllCaches(-1), 0);
  EXPECT_EQ(GetCacheCount(-1), 0);
  EXPECT_EQ(RemoveCacheForBnd("/data/app/a.bnd", -1), 0);
  CacheDirStream stream = OpenCacheDirStream(-1);
  EXPECT_FALSE(stream.ok());
  // A missing directory gives a stream that is not ok but has status 0; real failures carry a
  // negative errno.
  EXPECT_EQ(stream.status(), 0);
}

TEST_F(Maintenance, ListingErrors) {
  Touch("plain");
  BndCache::SetCacheDirectoryOverride(dir_.Join("cache/plain"));
  CacheDirStream stream = OpenCacheDirStream(-1);
  EXPECT_FALSE(stream.ok());
  EXPECT_EQ(stream.status(), -ENOTDIR);
  EXPECT_EQ(GetCacheCount(-1), -ENOTDIR);
  EXPECT_EQ(RemoveAllCaches(-1), -ENOTDIR);
  EXPECT_EQ(OpenCacheDirStream(1000000).status(), -EBADF);
}

// A listing that fails part-way (EOVERFLOW is what a 32-bit reader without
// large-file support meets) is the caller's failure, not an empty directory.
TEST_F(Maintenance, FailedDirectoryReadIsAnError) {
  if (!korvane::testing::CanFailSyscalls()) GTEST_SKIP() << "no seccomp filters here";
  Touch("a.cache");
  Touch("b.tmp");
  for (int error : {EOVERFLOW, EIO}) {
    for (int dir : {fd_, -1}) {
      SCOPED_TRACE(::testing::Message() << "errno " << error << ", dir " << dir);
      ASSERT_TRUE(korvane::testing::RunWithFailingDirectoryReads(error, [&] {
        EXPECT_EQ(GetCacheCount(dir), -error);
        EXPECT_EQ(RemoveAllCaches(dir), -error);
        CacheDirStream stream = OpenCacheDirStream(dir);
        ASSERT_TRUE(stream.ok());  // opening needs no read
        // readdir returns null both at the end and on failure, so only an errno cleared beforehand
        // tells them apart.
        errno = 0;
        EXPECT_EQ(readdir(stream.get()), nullptr);
        EXPECT_EQ(errno, error);
      }));
    }
  }
  // The failed removals deleted nothing. With reads working again the count is 1, since b.tmp is
  // not a cache.
  EXPECT_TRUE(Exists("a.cache") && Exists("b.tmp"));
  EXPECT_EQ(GetCacheCount(fd_), 1);
}

TEST_F(Maintenance, StreamOwnsItsDescriptor) {
  CacheDirStream stream = OpenCacheDirStream(fd_);
  ASSERT_TRUE(stream.ok());
  // Kept as a plain number, so that it can still be checked after the stream that owns it is gone.
  const int fd = dirfd(stream.get());
  CacheDirStream moved(std::move(stream));
  EXPECT_FALSE(stream.ok());
  EXPECT_EQ(dirfd(moved.get()), fd);
  { CacheDirStream gone(std::move(moved)); }
  // Destroying the last owner closed the descriptor, so fcntl fails on its number.
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);
}

}  // namespace
}  // namespace korvane::bndcache
