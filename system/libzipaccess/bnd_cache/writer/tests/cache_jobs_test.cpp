/*
 * Runs the cache jobs against a temporary directory, with fake handlers in the zip and resource
 * slots. Tests write caches singly or as a batch, then judge the outcome by return codes, handler
 * call counts, captured logs and the files left on disk. The sweeps for stale and orphaned files
 * are checked through their counts and the names that survive. Caching and the LazyFS state are
 * process-wide, so the fixture resets them after each test. Two tests fork a child, one to starve
 * a sweep of descriptors and one to kill a writer midway.
 */
#include "bnd_cache/cache_jobs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "bnd_cache/context_types.h"
#include "bnd_cache/maintenance.h"
#include "bnd_cache_testing/temp_dir.h"
#include "korvane-base/file.h"
#include "lazyfs/lazyfs_test.h"
#include "log/log_test.h"
#include "writer_test_util.h"

namespace korvane::bndcache {
namespace {

using korvane::base::unique_fd;
using testing::TempDir;
using testing_util::FakeHandler;
using testing_util::ScopedHandler;

// Names of the non-directory entries, sorted because readdir promises no order and the tests
// compare whole lists. The entries "." and ".." drop out with the other directories.
std::vector<std::string> ListDir(const std::string& path) {
  std::vector<std::string> names;
  // The temporary descriptor closes at the end of this statement, so the stream has to read
  // through a descriptor of its own.
  CacheDirStream stream = OpenCacheDirStream(
      unique_fd(open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)).get());
  while (stream.ok()) {
    const dirent* e = readdir(stream.get());
    if (e == nullptr) break;
    if (e->d_type != DT_DIR) names.emplace_back(e->d_name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Inode plus modification time to the nanosecond: a cache that was replaced shows up as different
// even when its bytes are the same.
struct FileId {
  ino_t ino;
  struct timespec mtime;
  bool operator==(const FileId& o) const {
    return ino == o.ino && mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec;
  }
};

class CacheJobs : public ::testing::Test {
 protected:
  void SetUp() override {
    cache_dir_path_ = dir_.Join("cache");
    ASSERT_EQ(mkdir(cache_dir_path_.c_str(), 0755), 0);
    cache_dir_.reset(open(cache_dir_path_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(cache_dir_.ok());
  }
  // Runs after a failed ASSERT too, so a test that switched caching off or added a LazyFS root
  // cannot affect the next one.
  void TearDown() override {
    BndCache::SetEnabled(true);
    korvane::lazyfs::testing::Reset();
  }

  // Creates the package or truncates and refills an existing one, so calling it again with the
  // same name yields the same path, and thus the same cache name, with new content.
  std::string Package(const std::string& name, const std::string& content = "bytes") {
    const std::string path = dir_.Join(name);
    EXPECT_TRUE(korvane::base::WriteStringToFd(
        content, unique_fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644))));
    return path;
  }
  std::string CacheOf(const std::string& package) const {
    return cache_dir_path_ + "/" + BndCache::CacheNameForBndPath(package);
  }
  // Two equal snapshots mean that no file was added, removed or replaced in between.
  std::map<std::string, FileId> Snapshot() const {
    std::map<std::string, FileId> files;
    for (const std::string& name : ListDir(cache_dir_path_)) {
      struct stat st;
      stat((cache_dir_path_ + "/" + name).c_str(), &st);
      files[name] = {st.st_ino, st.st_mtim};
    }
    return files;
  }

  TempDir dir_;
  std::string cache_dir_path_;
  unique_fd cache_dir_;
  // The fakes are declared before the ScopedHandlers that point to them. Members are destroyed in
  // reverse order, so the pointers go first.
  FakeHandler zip_{ChunkType::kZipCache, 5};
  FakeHandler res_{ChunkType::kResourceCache, 9};
  ScopedHandler slot0_{ChunkType::kZipCache, &zip_};
  ScopedHandler slot1_{ChunkType::kResourceCache, &res_};
  // With no handler in the third slot, a cache written here holds two chunks at most.
  ScopedHandler slot2_{static_cast<ChunkType>(2), nullptr};
};

// Each refusal has its own error code, and neither the name nor the directory may change until a
// call succeeds.
TEST_F(CacheJobs, WriteCacheForBndRefusesWhatItCannotCache) {
  const std::string package = Package("a.bnd");
  std::string name = "untouched";
  EXPECT_EQ(WriteCacheForBnd(nullptr, nullptr, &name, cache_dir_), -EINVAL);
  EXPECT_EQ(WriteCacheForBnd("", nullptr, &name, cache_dir_), -EINVAL);
  EXPECT_EQ(WriteCacheForBnd("/modrack/a.bnd", nullptr, &name, cache_dir_), -EOPNOTSUPP);
  {
    korvane::logtest::LogCapture log;
    EXPECT_EQ(WriteCacheForBnd(dir_.Join("gone.bnd").c_str(), nullptr, &name, cache_dir_), -ENOENT);
  }
  // The package itself is fine, as the last call of the test shows, so the refusal comes from the
  // switch alone.
  BndCache::SetEnabled(false);
  EXPECT_EQ(WriteCacheForBnd(package.c_str(), nullptr, &name, cache_dir_), -EOPNOTSUPP);
  BndCache::SetEnabled(true);

  korvane::lazyfs::testing::AddRoot(dir_.path() + "/");
  // The value works as a state, not as a yes or no: 1 stands for a package still partly missing, 0
  // for one that has fully arrived.
  korvane::lazyfs::testing::SetFullyLoaded(package, 1);
  {
    korvane::logtest::LogCapture log;
    EXPECT_EQ(WriteCacheForBnd(package.c_str(), nullptr, &name, cache_dir_), -EAGAIN);
    EXPECT_EQ(log.records().back().message,
              "Skipping cache generation for partially loaded LazyFS BND: " + package);
  }
  // Checked after six refusals, so a single early write to the name or a leftover file from one of
  // them would show here.
  EXPECT_EQ(name, "untouched");
  EXPECT_TRUE(ListDir(cache_dir_path_).empty());
  korvane::lazyfs::testing::SetFullyLoaded(package, 0);
  EXPECT_EQ(WriteCacheForBnd(package.c_str(), nullptr, &name, cache_dir_), 0);
  EXPECT_EQ(name, BndCache::CacheNameForBndPath(package));
}

// Handler outcomes decide the result: one chunk suffices, none is -EINVAL
// unless a handler failed, whose error is then the result.
TEST_F(CacheJobs, HandlerOutcomesDecideTheResult) {
  const struct {
    const char* what;
    int zip_result;
    bool zip_skip;
    int res_result;
    bool res_skip;
    // In the last row the zip handler fails first with -EIO and the resource handler second with
    // -ENOMEM, so -ENOMEM is returned. In the second row the zip error is dropped because the
    // resource chunk was written.
    int expected;
    size_t chunks;
  } cases[] = {
      {"both", 0, false, 0, false, 0, 2},
      {"zip fails, resources written", -EINVAL, false, 0, false, 0, 1},
      {"neither adds, none fails", 0, true, 0, true, -EINVAL, 0},
      {"both fail: the last failure", -EIO, false, -ENOMEM, false, -ENOMEM, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string package = Package("p.bnd", c.what);  // a new hash each time
    zip_.result = c.zip_result;
    zip_.skip = c.zip_skip;
    res_.result = c.res_result;
    res_.skip = c.res_skip;
    korvane::logtest::LogCapture log;
    EXPECT_EQ(WriteCacheForBnd(package.c_str(), nullptr, nullptr, cache_dir_), c.expected);
    OpenResult opened = BndCache::Open(package.c_str(), cache_dir_);
    // A cache must be readable exactly when at least one chunk was added; a run that returned an
    // error leaves nothing to open.
    EXPECT_EQ(opened.ok(), c.chunks > 0);
    if (opened.ok()) {
      EXPECT_EQ(opened->Chunks().size(), c.chunks);
    }
    // A handler failure is logged even where the call as a whole succeeds, as in the second row.
    // Other records may surround it, so the whole log is searched.
    if (c.zip_result != 0) {
      bool logged = false;
      for (const auto& r : log.records()) {
        logged |= r.message == "BndCache: Chunk writer failed for type 0 with error " +
                                   std::to_string(c.zip_result);
      }
      EXPECT_TRUE(logged);
    }
    // Each case uses p.bnd and therefore the same cache name; removing the file keeps one case's
    // cache from being there for the next.
    unlink(CacheOf(package).c_str());
  }
}

// The archive the zip handler parks in the context is dropped after the
// last handler; an up-to-date cache runs no handler at all.
TEST_F(CacheJobs, ParkedArchiveIsDroppedAndUpToDateCachesAreKept) {
  const std::string package = Package("a.bnd");
  bool parked_seen_by_next = false;
  // Handlers run in slot order with the same context, so what the zip handler adds here can be
  // looked up by the resource handler.
  zip_.on_write = [&](BndCacheWriter&, ChunkOperationContext& context) {
    ZipArchive* archive = nullptr;
    OpenArchive(nullptr, &archive);  // any handle will do
    context.Add(ZipArchivePtr(archive));
  };
  res_.on_write = [&](BndCacheWriter&, ChunkOperationContext& context) {
    parked_seen_by_next = context.FindLocal<ZipArchivePtr>() != nullptr;
  };
  // The context outlives the call, so the archive must be dropped by WriteCacheForBnd itself and
  // not by the context's destructor.
  ChunkOperationContext context;
  ASSERT_EQ(WriteCacheForBnd(package.c_str(), &context, nullptr, cache_dir_), 0);
  EXPECT_TRUE(parked_seen_by_next);
  EXPECT_EQ(context.FindLocal<ZipArchivePtr>(), nullptr);

  const auto before = Snapshot();
  // The counter runs on across calls; an unchanged value after the second write shows that the
  // handler was skipped.
  const int calls = zip_.calls.load();
  std::string name;
  ASSERT_EQ(WriteCacheForBnd(package.c_str(), &context, &name, cache_dir_), 0);
  // A kept cache still reports its name, which callers need for the list of caches that the orphan
  // sweep must spare.
  EXPECT_EQ(name, BndCache::CacheNameForBndPath(package));
  EXPECT_EQ(zip_.calls.load(), calls);
  EXPECT_EQ(Snapshot(), before);
}

// A batch of packages of every kind on several workers: the result lists
// exactly the caches written or kept, sorted, whatever the scheduling.
TEST_F(CacheJobs, BatchWritesEachCacheOnceAndSortsTheResult) {
  // Only paths below lazy/ count as LazyFS packages; those placed directly in the temporary
  // directory do not.
  korvane::lazyfs::testing::AddRoot(dir_.path() + "/lazy/");
  ASSERT_EQ(mkdir(dir_.Join("lazy").c_str(), 0755), 0);
  std::vector<std::string> packages;
  std::set<std::string> expected;
  // The remainder of i by 8 picks the kind, so there are eight packages of each. Kinds 4 to 7
  // enter their names in expected, which makes 32 names out of 64 packages.
  for (int i = 0; i < 64; ++i) {
    std::string path;
    switch (i % 8) {
      case 0:
        path = "/modrack/m" + std::to_string(i) + ".bnd";
        break;
      case 1:
        path = dir_.Join("missing" + std::to_string(i) + ".bnd");
        break;
      case 2:
        path = Package("lazy/l" + std::to_string(i) + ".bnd");
        // Still partly missing, so the package is skipped and its name stays out of expected.
        korvane::lazyfs::testing::SetFullyLoaded(path, 1);
        break;
      case 3:
        path = packages[i - 2];  // a duplicate of a written one
        break;
      case 4:
        path = Package("lazy/done" + std::to_string(i) + ".bnd");  // fully arrived
        expected.insert(BndCache::CacheNameForBndPath(path));
        break;
      default:
        path = Package("p" + std::to_string(i) + ".bnd", std::to_string(i));
        expected.insert(BndCache::CacheNameForBndPath(path));
    }
    packages.push_back(path);
  }
  // on_write runs on several worker threads at once, and std::set does not allow concurrent
  // inserts.
  std::mutex mutex;
  std::set<const ChunkOperationContext*> worker_contexts;
  ChunkOperationContext shared;
  zip_.on_write = [&](BndCacheWriter&, ChunkOperationContext& context) {
    std::lock_guard lock(mutex);
    // Workers get contexts of their own whose parent is the batch's context; none may hand the
    // shared one itself to a handler.
    EXPECT_EQ(context.parent(), &shared);
    worker_contexts.insert(&context);
  };

  // Names already in the list must survive, and the list must be sorted as a whole:
  // "aaa-earlier.cache" has to move ahead of "zzz-earlier.cache", with the new names sorted in
  // among them.
  std::vector<std::string> out = {"zzz-earlier.cache", "aaa-earlier.cache"};
  {
    korvane::logtest::LogCapture quiet;
    WriteCachesForBnds(packages, &shared, &out, cache_dir_);
  }
  std::vector<std::string> want(expected.begin(), expected.end());
  want.push_back("zzz-earlier.cache");
  want.push_back("aaa-earlier.cache");
  std::sort(want.begin(), want.end());
  EXPECT_EQ(out, want);
  // The exact list also proves that no temporary file was left behind.
  EXPECT_EQ(ListDir(cache_dir_path_), std::vector<std::string>(expected.begin(), expected.end()));
  // One zip call for each of the 32 caches; a refused package never reaches a handler.
  EXPECT_EQ(zip_.calls.load(), static_cast<int>(expected.size()));
  // The set holds one address per worker that wrote something, so it can be smaller than the
  // worker count but not exceed the limit of eight.
  EXPECT_LE(worker_contexts.size(), 8u);

  // A second run finds everything up to date and writes nothing.
  const auto before = Snapshot();
  std::vector<std::string> again;
  {
    korvane::logtest::LogCapture quiet;
    WriteCachesForBnds(packages, &shared, &again, cache_dir_);
  }
  EXPECT_EQ(again, std::vector<std::string>(expected.begin(), expected.end()));
  EXPECT_EQ(Snapshot(), before);
  // The counter was not reset, so the total of the first run shows that the second called no
  // handler.
  EXPECT_EQ(zip_.calls.load(), static_cast<int>(expected.size()));

  // A handler that now expects another version makes every cache stale.
  res_.version_ = 10;
  // The zip handler still expects version 5, so one outdated chunk is enough to discard the whole
  // cache.
  EXPECT_EQ(RemoveStaleCaches(nullptr, cache_dir_), static_cast<int>(expected.size()));
  EXPECT_TRUE(ListDir(cache_dir_path_).empty());
}

// The result is only ever added to: neither an empty batch nor disabled caching clears what the
// caller had in it.
TEST_F(CacheJobs, EmptyOrDisabledBatchLeavesTheResultAlone) {
  std::vector<std::string> out = {"kept"};
  WriteCachesForBnds({}, nullptr, &out, cache_dir_);
  EXPECT_EQ(out, std::vector<std::string>({"kept"}));
  const std::vector<std::string> packages = {Package("a.bnd")};
  BndCache::SetEnabled(false);
  WriteCachesForBnds(packages, nullptr, &out, cache_dir_);
  EXPECT_EQ(out, std::vector<std::string>({"kept"}));
  EXPECT_EQ(zip_.calls.load(), 0);
  EXPECT_TRUE(ListDir(cache_dir_path_).empty());
}

// Sets valid caches beside a corrupt one, a temporary file, an unrelated file and a directory with
// a cache's name, then sweeps three times under changing conditions.
TEST_F(CacheJobs, StaleSweepRemovesInvalidAndOutdatedCachesAndTemporaryFiles) {
  const std::string a = Package("a.bnd", "a"), b = Package("b.bnd", "b"), c = Package("c.bnd", "c");
  for (const std::string& p : {a, b, c}) {
    ASSERT_EQ(WriteCacheForBnd(p.c_str(), nullptr, nullptr, cache_dir_), 0);
  }
  korvane::base::WriteStringToFd("junk", unique_fd(open((cache_dir_path_ + "/junk.cache").c_str(),
                                                         O_WRONLY | O_CREAT | O_CLOEXEC, 0644)));
  korvane::base::WriteStringToFd("", unique_fd(open((cache_dir_path_ + "/x.tmp").c_str(),
                                                     O_WRONLY | O_CREAT | O_CLOEXEC, 0644)));
  korvane::base::WriteStringToFd("", unique_fd(open((cache_dir_path_ + "/notes").c_str(),
                                                     O_WRONLY | O_CREAT | O_CLOEXEC, 0644)));
  // The ".cache" ending must not draw the sweep to a directory; it is not counted in the result
  // below.
  ASSERT_EQ(mkdir((cache_dir_path_ + "/sub.cache").c_str(), 0755), 0);

  // Invalid files and ".tmp" go; valid caches and other files stay.
  EXPECT_EQ(RemoveStaleCaches(nullptr, cache_dir_), 1);
  EXPECT_EQ(ListDir(cache_dir_path_).size(), 4u);  // three caches and "notes"

  // A handler that finds its chunk outdated.
  res_.up_to_date = false;
  // The versions still match here; the answer of IsChunkUpToDate alone condemns the three caches.
  EXPECT_EQ(RemoveStaleCaches(nullptr, cache_dir_), 3);
  res_.up_to_date = true;

  // With caching off, every cache goes.
  for (const std::string& p : {a, b}) {
    ASSERT_EQ(WriteCacheForBnd(p.c_str(), nullptr, nullptr, cache_dir_), 0);
  }
  BndCache::SetEnabled(false);
  // Both caches were just written and are valid, so only the switch explains their removal;
  // "notes" survives even this.
  EXPECT_EQ(RemoveStaleCaches(nullptr, cache_dir_), 2);
  EXPECT_EQ(ListDir(cache_dir_path_), std::vector<std::string>({"notes"}));
}

// A cache that cannot be opened for want of descriptors may be perfectly
// good: the sweep leaves it.
TEST_F(CacheJobs, StaleSweepKeepsCachesItCannotOpenForWantOfDescriptors) {
  const std::string a = Package("a.bnd");
  ASSERT_EQ(WriteCacheForBnd(a.c_str(), nullptr, nullptr, cache_dir_), 0);
  // The lowered limit covers the hard limit too, which an ordinary process cannot raise again, so
  // it is confined to a child.
  const pid_t child = fork();
  if (child == 0) {
    // Leave room for the listing's own descriptor only.
    const int lowest = dup(0);
    close(lowest);
    struct rlimit limit = {static_cast<rlim_t>(lowest + 1), static_cast<rlim_t>(lowest + 1)};
    setrlimit(RLIMIT_NOFILE, &limit);
    for (int fd = lowest; fd < 1024; ++fd) {
      // The child still needs the cache directory's descriptor for the sweep.
      if (fd != cache_dir_.get()) close(fd);
    }
    // The result travels in the exit code, since a failed EXPECT in the child would not reach the
    // parent. _exit also skips the exit handlers inherited from the test program.
    _exit(RemoveStaleCaches(nullptr, cache_dir_) == 0 ? 0 : 1);
  }
  int status;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(access(CacheOf(a).c_str(), F_OK), 0);
}

TEST_F(CacheJobs, OrphanSweepKeepsExactlyTheListedNamesInAnyOrder) {
  // Deliberately out of order, so a search that relied on the caller's sorting would miss names.
  std::vector<std::string> keep;
  for (const char* name : {"z.cache", "a.cache", "m.cache"}) {
    keep.emplace_back(name);
    korvane::base::WriteStringToFd("", unique_fd(open((cache_dir_path_ + "/" + name).c_str(),
                                                       O_WRONLY | O_CREAT | O_CLOEXEC, 0644)));
  }
  for (const char* name : {"b.cache", "other", "z.cache.tmp", "a.tmp"}) {
    korvane::base::WriteStringToFd("", unique_fd(open((cache_dir_path_ + "/" + name).c_str(),
                                                       O_WRONLY | O_CREAT | O_CLOEXEC, 0644)));
  }
  keep.emplace_back("a.tmp");  // a temporary file goes even when listed
  ASSERT_EQ(mkdir((cache_dir_path_ + "/dir").c_str(), 0755), 0);
  // The four are b.cache, other, z.cache.tmp and a.tmp. Unlike the stale sweep, this one includes
  // temporary files in its count; the directory is neither removed nor counted.
  EXPECT_EQ(RemoveOrphanedCaches(keep, cache_dir_), 4);
  EXPECT_EQ(ListDir(cache_dir_path_), std::vector<std::string>({"a.cache", "m.cache", "z.cache"}));
  // An empty list keeps nothing, so the three survivors go as well.
  EXPECT_EQ(RemoveOrphanedCaches({}, cache_dir_), 3);
  EXPECT_TRUE(ListDir(cache_dir_path_).empty());
}

// A writer killed at any moment never leaves a visible cache that fails
// validation; its temporary file goes with the next sweep.
TEST_F(CacheJobs, KilledWriterNeverLeavesATornCache) {
  const std::string package = Package("big.bnd");
  // Large payloads stretch the time spent writing, so that more of the kills land in the middle of
  // a file.
  zip_.make = [](const std::string&) { return std::string(1 << 20, 'z'); };
  res_.make = [](const std::string&) { return std::string(300000, 'r'); };
  // A fixed seed repeats the same delays on each run, though not the same interleaving.
  std::mt19937 random(7);
  for (int round = 0; round < 25; ++round) {
    const pid_t child = fork();
    if (child == 0) {
      // The child never leaves this loop by itself; only the kill below ends it.
      for (int i = 0;; ++i) {
        // A new modification time makes the cache out of date every time.
        struct timespec times[2] = {{0, UTIME_OMIT}, {1000 + i, 0}};
        utimensat(AT_FDCWD, package.c_str(), times, 0);
        WriteCacheForBnd(package.c_str(), nullptr, nullptr, cache_dir_);
      }
    }
    usleep(std::uniform_int_distribution<int>(0, 30000)(random));
    // SIGKILL cannot be caught, so the writer gets no chance to tidy up.
    kill(child, SIGKILL);
    int status;
    // Waiting until the child is gone means nothing changes in the directory while it is being
    // checked.
    waitpid(child, &status, 0);
    for (const std::string& name : ListDir(cache_dir_path_)) {
      // Half-written temporary files are allowed at this point; only names a reader would open
      // must be whole.
      if (!name.ends_with(".cache")) continue;
      OpenResult opened = BndCache::OpenFromCachePath((cache_dir_path_ + "/" + name).c_str(), -1);
      ASSERT_TRUE(opened.ok()) << "round " << round << ": " << opened.error();
      // Both chunks must have their full length: 1 << 20 is 1048576 bytes, as produced by
      // zip_.make.
      EXPECT_EQ(opened->Chunk(ChunkType::kZipCache, 5).size(), 1u << 20);
      EXPECT_EQ(opened->Chunk(ChunkType::kResourceCache, 9).size(), 300000u);
    }
  }
  RemoveStaleCaches(nullptr, cache_dir_);
  for (const std::string& name : ListDir(cache_dir_path_)) EXPECT_FALSE(name.ends_with(".tmp"));
}

}  // namespace
}  // namespace korvane::bndcache
