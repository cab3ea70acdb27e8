/*
 * Checks the path, loading and range queries against real files in a temporary directory, first
 * with genuine holes and then with fixed answers. The overrides live in process-wide state, so the
 * fixture resets them after each test.
 */
#include "lazyfs/lazyfs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "bnd_cache_testing/temp_dir.h"
#include "korvane-base/file.h"
#include "lazyfs/lazyfs_test.h"

namespace {

using korvane::bndcache::testing::TempDir;
namespace lazyfs = korvane::lazyfs;

class LazyFs : public ::testing::Test {
 protected:
  void TearDown() override { lazyfs::testing::Reset(); }
  TempDir dir_;
};

TEST_F(LazyFs, PathsUnderAMountRootLieOnIt) {
  EXPECT_TRUE(LazyFs_IsLazyFsPath("/data/incremental/app/base.bnd"));
  EXPECT_FALSE(LazyFs_IsLazyFsPath("/data/app/base.bnd"));
  EXPECT_FALSE(LazyFs_IsLazyFsPath(nullptr));
  // The temporary directory is off the file system until its path is added as a root.
  EXPECT_FALSE(LazyFs_IsLazyFsPath(dir_.Join("x").c_str()));
  lazyfs::testing::AddRoot(dir_.path() + "/");
  EXPECT_TRUE(LazyFs_IsLazyFsPath(dir_.Join("x").c_str()));
}

// Missing blocks are holes: a file with a hole is still loading, and only
// ranges without holes verify.
TEST_F(LazyFs, HolesAreBlocksStillToArrive) {
  const std::string path = dir_.Join("f");
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(korvane::base::WriteStringToFd(std::string(8192, 'x'), fd));
  EXPECT_EQ(LazyFs_IsFullyLoaded(fd), 0);
  // Growing the file without writing leaves a hole from byte 8192 up to 1 MiB.
  ASSERT_EQ(ftruncate(fd, 1 << 20), 0);  // the tail has not arrived
  const int answer = LazyFs_IsFullyLoaded(fd);
  if (answer == 0) GTEST_SKIP() << "this file system reports no holes";
  EXPECT_EQ(answer, 1);
  // Offset 100 is not page-aligned, so this also covers the rounding in Create.
  auto map = lazyfs::LazyFsFileMap::Create(fd, 100, (1 << 20) - 100, path.c_str());
  ASSERT_NE(map, nullptr);
  EXPECT_EQ(map->data()[0], 'x');
  // Covers file bytes 100 to 4099, all inside the written 8192.
  EXPECT_TRUE(map->Verify(map->data(), 4000));
  // Starts at file byte 500100, well inside the hole.
  EXPECT_FALSE(map->Verify(map->data() + 500000, 16));
  EXPECT_FALSE(map->Verify(map->data(), map->length() + 1));  // outside the map
  EXPECT_FALSE(map->Verify(map->data() - 1, 1));
  close(fd);
}

TEST_F(LazyFs, TestsFixEachAnswer) {
  const std::string path = dir_.Join("g");
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(korvane::base::WriteStringToFd(std::string(100, 'y'), fd));
  lazyfs::testing::SetFullyLoaded(path, 1);
  EXPECT_EQ(LazyFs_IsFullyLoaded(fd), 1);
  auto map = lazyfs::LazyFsFileMap::Create(fd, 0, 100, path.c_str());
  ASSERT_NE(map, nullptr);
  // Loading and verify answers are kept apart: the fixed "still loading" answer above does not
  // make Verify fail.
  EXPECT_TRUE(map->Verify(map->data(), 100));
  lazyfs::testing::SetVerify(path, false);
  // The override takes effect on a map that already exists, because Verify looks it up on each
  // call.
  EXPECT_FALSE(map->Verify(map->data(), 100));
  lazyfs::testing::Reset();
  // With the override gone, the real check finds 100 written bytes and no hole.
  EXPECT_EQ(LazyFs_IsFullyLoaded(fd), 0);
  close(fd);
  // fstat fails on the closed descriptor, which gives a negative errno.
  EXPECT_LT(LazyFs_IsFullyLoaded(fd), 0);
  EXPECT_EQ(lazyfs::LazyFsFileMap::Create(-1, 0, 1, "none"), nullptr);
}

}  // namespace
