// Cache naming, the cache directory with its override and descriptor states,
// and switching caching off.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>
#include <dirent.h>

#include <gtest/gtest.h>

#include "bnd_cache/bnd_cache.h"
#include "bnd_cache_testing/temp_dir.h"
#include "korvane/properties_test.h"
#include "log/log.h"
#include "log/log_test.h"
#include "test_paths.h"

namespace korvane::bndcache {
namespace {

using testing::TempDir;

constexpr char kDefaultDir[] = "/data/resource-cache/bndcache/";

TEST(CacheName, AbsolutePathsAreUsedAsGiven) {
  EXPECT_EQ(BndCache::CacheNameForBndPath("/data/app/x/base.bnd"), "@data@app@x@base.bnd.cache");
  // Not resolved, not normalised.
  EXPECT_EQ(BndCache::CacheNameForBndPath("/a/./b//c"), "@a@.@b@@c.cache");
  EXPECT_EQ(BndCache::CacheNameForBndPath(""), "");
}

TEST(CacheName, LengthLimit) {
  const std::string at_limit = "/" + std::string(244, 'a');
  EXPECT_EQ(BndCache::CacheNameForBndPath(at_limit), "@" + std::string(244, 'a') + ".cache");

  // 246 characters: 113 first, '@', the FNV-1a of the whole path, '@', 114 last.
  std::string longer = "/head/";
  while (longer.size() < 246 - 6) longer += "middle/";
  longer.resize(246 - 6, 'm');
  longer += "/t.bnd";
  ASSERT_EQ(longer.size(), 246u);
  const std::string name = BndCache::CacheNameForBndPath(longer);
  ASSERT_EQ(name.size(), 251u);
  char hash[17];
  snprintf(hash, sizeof(hash), "%016llx", static_cast<unsigned long long>(ReferenceFnv1a(longer)));
  std::string expected = longer.substr(0, 113) + "@" + hash + "@" + longer.substr(246 - 114);
  for (char& c : expected) c = c == '/' ? '@' : c;
  EXPECT_EQ(name, expected + ".cache");
  EXPECT_EQ(name.substr(113, 18), std::string("@") + hash + "@");

  // The longest name fits a file system name.
  EXPECT_EQ(BndCache::CacheNameForBndPath("/" + std::string(4000, 'z')).size(), 251u);
}

TEST(CacheName, RelativePaths) {
  TempDir dir;
  ASSERT_EQ(mkdir(dir.Join("real").c_str(), 0755), 0);
  close(open(dir.Join("real/base.bnd").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
  ASSERT_EQ(symlink(dir.Join("real").c_str(), dir.Join("link").c_str()), 0);

  // An existing file resolves through the link.
  std::string expected = dir.Join("real/base.bnd");
  for (char& c : expected) c = c == '/' ? '@' : c;
  EXPECT_EQ(BndCache::CacheNameForBndPath(RelativeFromCwd(dir.Join("link/base.bnd"))),
            expected + ".cache");

  // A missing one is put after the working directory as it stands.
  const std::string missing = RelativeFromCwd(dir.Join("link/./gone.bnd"));
  char cwd[PATH_MAX];
  ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
  std::string joined = std::string(cwd) + "/" + missing;
  for (char& c : joined) c = c == '/' ? '@' : c;
  EXPECT_EQ(BndCache::CacheNameForBndPath(missing), joined + ".cache");
}

// Every test leaves the process with the default directory and caching on.
class CacheDirectory : public ::testing::Test {
 protected:
  void SetUp() override {
    korvane_test_clear_properties();
    BndCache::SetCacheDirectoryOverride(dir_.Join("cache"));
  }
  void TearDown() override {
    BndCache::SetCacheDirectoryOverride("");
    korvane_test_clear_properties();
  }
  static ino_t Inode(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 ? st.st_ino : 0;
  }
  TempDir dir_;
};

TEST_F(CacheDirectory, OverrideAndPaths) {
  EXPECT_EQ(BndCache::GetCacheDirectoryPath(), dir_.Join("cache/"));
  EXPECT_EQ(BndCache::SetCacheDirectoryOverride("/x/y/"), dir_.Join("cache/"));
  EXPECT_EQ(BndCache::SetCacheDirectoryOverride(""), "/x/y/");
  EXPECT_EQ(BndCache::GetCacheDirectoryPath(), kDefaultDir);
  EXPECT_EQ(BndCache::CachePathForBndPath(nullptr), kDefaultDir);
  EXPECT_EQ(BndCache::SetCacheDirectoryOverride("/z"), "");
  EXPECT_EQ(BndCache::CachePathForBndPath(""), "/z/");
  EXPECT_EQ(BndCache::CachePathForBndPath("/a/b.bnd"), "/z/@a@b.bnd.cache");
}

TEST_F(CacheDirectory, CreatedOnRequestAndKept) {
  EXPECT_EQ(BndCache::GetCacheDirectoryFd(false).get(), -1);  // missing: remembered
  const int fd = BndCache::GetCacheDirectoryFd(true).get();
  ASSERT_GE(fd, 0);
  struct stat st;
  ASSERT_EQ(stat(dir_.Join("cache").c_str(), &st), 0);
  const mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0711 & ~mask);
  EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  EXPECT_EQ(fcntl(fd, F_GETFL) & O_PATH, O_PATH);
  EXPECT_EQ(BndCache::GetCacheDirectoryFd(false).get(), fd);
  EXPECT_EQ(BndCache::GetCacheDirectoryFd(true).get(), fd);
}

TEST_F(CacheDirectory, OldDescriptorStaysValidAfterOverrideChange) {
  const int old_fd = BndCache::GetCacheDirectoryFd(true).get();
  ASSERT_GE(old_fd, 0);
  const ino_t old_ino = Inode(old_fd);
  BndCache::SetCacheDirectoryOverride(dir_.Join("other"));
  const int new_fd = BndCache::GetCacheDirectoryFd(true).get();
  ASSERT_GE(new_fd, 0);
  EXPECT_NE(new_fd, old_fd);

  // Descriptors opened now cannot take the old number; the old one still
  // names the first directory and works for a worker that holds it.
  std::vector<int> fresh;
  for (int i = 0; i < 8; ++i) fresh.push_back(open("/", O_PATH | O_CLOEXEC));
  for (int f : fresh) EXPECT_NE(f, old_fd);
  for (int f : fresh) close(f);
  EXPECT_EQ(Inode(old_fd), old_ino);
  int file = openat(old_fd, "w.cache", O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  ASSERT_GE(file, 0);
  close(file);
  EXPECT_EQ(access(dir_.Join("cache/w.cache").c_str(), F_OK), 0);

  // Going back to the first directory brings back its descriptor.
  BndCache::SetCacheDirectoryOverride(dir_.Join("cache"));
  EXPECT_EQ(BndCache::GetCacheDirectoryFd(false).get(), old_fd);
}

int OpenDescriptorCount() {
  int count = 0;
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  while (readdir(d) != nullptr) ++count;
  closedir(d);
  return count;
}

// Workers keep using whatever descriptor they were handed while another
// thread switches the directory back and forth: every descriptor they hold
// must still name one of the two directories, and switching must not pile
// up descriptors.
TEST_F(CacheDirectory, WorkersKeepTheirDescriptorsAcrossSwitches) {
  const std::string a = dir_.Join("cache"), b = dir_.Join("other");
  ASSERT_EQ(mkdir(a.c_str(), 0711), 0);
  ASSERT_EQ(mkdir(b.c_str(), 0711), 0);
  struct stat sa, sb;
  ASSERT_EQ(stat(a.c_str(), &sa), 0);
  ASSERT_EQ(stat(b.c_str(), &sb), 0);
  ASSERT_GE(BndCache::GetCacheDirectoryFd(true).get(), 0);
  const int before = OpenDescriptorCount();

  std::atomic<bool> stop{false};
  std::atomic<int> bad{0}, used{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([&] {
      while (!stop.load()) {
        const int fd = BndCache::GetCacheDirectoryFd(false).get();
        if (fd < 0) continue;
        // A worker's own use of the directory, as the writer's workers do.
        int listing = openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        struct stat st;
        if (listing < 0 || fstat(listing, &st) != 0 ||
            !((st.st_ino == sa.st_ino) || (st.st_ino == sb.st_ino))) {
          ++bad;
        }
        if (listing >= 0) close(listing);
        ++used;
      }
    });
  }
  // At least 300 switches, and on until the workers have been scheduled and
  // used the directory a while (bounded, for a starved machine).
  for (int i = 0; i < 300 || (used.load() < 200 && i < 1000000); ++i) {
    BndCache::SetCacheDirectoryOverride(i % 2 ? a : b);
    BndCache::GetCacheDirectoryFd(true);
  }
  stop = true;
  for (auto& t : workers) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GT(used.load(), 0);
  // One descriptor per directory, however often they switch (a few of the
  // workers' own may still be closing).
  EXPECT_LE(OpenDescriptorCount(), before + 1);
}

TEST_F(CacheDirectory, RemovedDirectoryIsRecreated) {
  const int old_fd = BndCache::GetCacheDirectoryFd(true).get();
  ASSERT_GE(old_fd, 0);
  ASSERT_EQ(rmdir(dir_.Join("cache").c_str()), 0);
  // A plain request trusts what it has; one with `create` checks.
  EXPECT_EQ(BndCache::GetCacheDirectoryFd(false).get(), old_fd);
  const int fd = BndCache::GetCacheDirectoryFd(true).get();
  ASSERT_GE(fd, 0);
  EXPECT_NE(fd, old_fd);
  EXPECT_EQ(access(dir_.Join("cache").c_str(), F_OK), 0);
  EXPECT_GE(fcntl(old_fd, F_GETFD), 0);  // still open for whoever holds it
}

TEST_F(CacheDirectory, FailedCreationIsLoggedAndRemembered) {
  const std::string deep = dir_.Join("missing/cache");
  BndCache::SetCacheDirectoryOverride(deep);
  {
    korvane::logtest::LogCapture capture;
    EXPECT_EQ(BndCache::GetCacheDirectoryFd(true).get(), -1);
    auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].prio, KORVANE_LOG_ERROR);
    EXPECT_EQ(records[0].message,
              "Failed to create cache directory: " + deep + "/: No such file or directory");
  }
  ASSERT_EQ(mkdir(dir_.Join("missing").c_str(), 0755), 0);
  EXPECT_EQ(BndCache::GetCacheDirectoryFd(false).get(), -1);  // not retried
  EXPECT_GE(BndCache::GetCacheDirectoryFd(true).get(), 0);
}

TEST_F(CacheDirectory, OpenFailureIsRememberedUntilCreate) {
  EXPECT_EQ(BndCache::GetCacheDirectoryFd(false).get(), -1);
  ASSERT_EQ(mkdir(dir_.Join("cache").c_str(), 0755), 0);
  EXPECT_EQ(BndCache::GetCacheDirectoryFd(false).get(), -1);
  const int fd = BndCache::GetCacheDirectoryFd(true).get();
  EXPECT_GE(fd, 0);
  EXPECT_EQ(BndCache::GetCacheDirectoryFd(false).get(), fd);
}

// Running out of descriptors passes: the next plain request tries again.
TEST_F(CacheDirectory, DescriptorShortageIsNotRemembered) {
  ASSERT_EQ(mkdir(dir_.Join("cache").c_str(), 0711), 0);
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  const int lowest_free = dup(0);
  ASSERT_GE(lowest_free, 0);
  close(lowest_free);
  struct rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  const int starved = BndCache::GetCacheDirectoryFd(true).get();
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_EQ(starved, -1);
  EXPECT_GE(BndCache::GetCacheDirectoryFd(false).get(), 0);
}

TEST_F(CacheDirectory, EachPropertySwitchesCachingOff) {
  for (const char* property : {"persist.sys.bnd_cache.disable", "persist.debug.bnd_cache.disable",
                               "debug.bnd_cache.disable"}) {
    SCOPED_TRACE(property);
    EXPECT_FALSE(BndCache::IsDisabled());
    korvane_test_set_property(property, "true");
    EXPECT_TRUE(BndCache::IsDisabled());
    korvane_test_set_property(property, "maybe");  // unparsable: false
    EXPECT_FALSE(BndCache::IsDisabled());
    korvane_test_set_property(property, "1");
    EXPECT_TRUE(BndCache::IsDisabled());
    korvane_test_set_property(property, "");
    EXPECT_FALSE(BndCache::IsDisabled());
  }
}

TEST_F(CacheDirectory, DisabledHidesTheDirectoryFromPlainRequests) {
  korvane_test_set_property("debug.bnd_cache.disable", "true");
  EXPECT_EQ(BndCache::GetCacheDirectoryFd(false).get(), -1);
  const int fd = BndCache::GetCacheDirectoryFd(true).get();
  EXPECT_GE(fd, 0);
  EXPECT_EQ(BndCache::GetCacheDirectoryFd(false).get(), -1);
  korvane_test_set_property("debug.bnd_cache.disable", "false");
  EXPECT_EQ(BndCache::GetCacheDirectoryFd(false).get(), fd);
}

TEST_F(CacheDirectory, SetEnabledAndOverride) {
  BndCache::SetEnabled(false);
  EXPECT_TRUE(BndCache::IsDisabled());
  BndCache::SetEnabled(true);
  EXPECT_FALSE(BndCache::IsDisabled());
  BndCache::SetEnabled(false);
  BndCache::SetCacheDirectoryOverride(dir_.Join("cache"));  // switches it back on
  EXPECT_FALSE(BndCache::IsDisabled());
  // ... while the properties still apply.
  korvane_test_set_property("persist.sys.bnd_cache.disable", "true");
  BndCache::SetCacheDirectoryOverride(dir_.Join("cache"));
  EXPECT_TRUE(BndCache::IsDisabled());
}

}  // namespace
}  // namespace korvane::bndcache
