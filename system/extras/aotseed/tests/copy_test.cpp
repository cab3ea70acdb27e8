/*
 * Exercises copying from the bottom up: raw descriptor copies first, then the semaphore and the
 * worker count, then whole lists of source and destination pairs. The pair tests share a fixture
 * with a source directory, a cache directory and a captured log. They judge a run by what an
 * outsider could see: the exact cache listing, contents, modes and log lines. An exact listing
 * also proves that no ".tmp" file stayed behind, since each copy goes to a temporary name before
 * the rename.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "aotseed/aotseed.h"
#include "copy_contents.h"
#include "copy_workers.h"
#include "permits.h"
#include "test_util.h"

namespace aotseed {
namespace {

using korvane::base::unique_fd;
using testing::ListDir;
using testing::ModeOf;
using testing::ReadFile;
using testing::SeederLog;
using testing::TempDir;
using testing::WriteFile;

// Byte i mixes its offset with the number of its 4096-byte block, so a block that is dropped,
// repeated or swapped shows up as a mismatch. Without the second term the bytes would repeat every
// 256: byte 4096 would equal byte 0, while here they are 1 and 0.
std::string Pattern(size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + i / 4096) & 0xff);
  return s;
}

unique_fd OpenRead(const std::string& path) { return unique_fd(open(path.c_str(), O_RDONLY | O_CLOEXEC)); }
// Truncation matters because the tests reuse one destination name; leftovers of an earlier copy
// would otherwise hide a copy that wrote too little.
unique_fd OpenWrite(const std::string& path) {
  return unique_fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
}

// A directory on another file system than the temporary directory, when the
// machine has one (shared memory is a tmpfs on Linux).
bool OnOtherFileSystem(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  // A path that cannot be examined counts as "not another file system", which makes the caller
  // skip instead of fail.
  return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev != sb.st_dev;
}

TEST(CopyContents, EveryMethodCopiesEverySize) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const CopyMethod methods[] = {CopyMethod::kCopyFileRange, CopyMethod::kSendfile,
                                CopyMethod::kReadWrite};
  // The sizes cover nothing, a single byte, both sides of 8192, and 1048579 bytes, which is 3 past
  // a mebibyte and so leaves an odd tail for copies done in larger pieces.
  for (size_t size : {size_t{0}, size_t{1}, size_t{8191}, size_t{8192}, size_t{8193},
                      size_t{(1 << 20) + 3}}) {
    const std::string content = Pattern(size);
    WriteFile(dir / "src", content);
    for (CopyMethod method : methods) {
      SCOPED_TRACE(::testing::Message() << "size " << size << " method " << static_cast<int>(method));
      // Both files are opened anew for each method, so offsets start at 0 and the destination
      // starts empty.
      unique_fd in = OpenRead(dir / "src"), out = OpenWrite(dir / "dst");
      EXPECT_TRUE(CopyContents(in, out, size, method));
      EXPECT_EQ(ReadFile(dir / "dst"), content);
    }
  }
}

TEST(CopyContents, AcrossFileSystemsFallsBack) {
  TempDir here;
  TempDir there("/dev/shm");
  // Shared memory may be absent or on the same device as the temporary directory; the test would
  // prove nothing then, so it skips.
  if (!there.ok() || !OnOtherFileSystem(here.path(), there.path())) {
    GTEST_SKIP() << "no second file system at /dev/shm";
  }
  const std::string content = Pattern(300000);
  WriteFile(here / "src", content);
  unique_fd in = OpenRead(here / "src"), out = OpenWrite(there / "dst");
  // No method is named here, which leaves the choice to CopyContents; the copy has to succeed
  // although the two descriptors are on different devices.
  EXPECT_TRUE(CopyContents(in, out, content.size()));
  EXPECT_EQ(ReadFile(there / "dst"), content);
}

TEST(CopyContents, ASizeOtherThanExpectedFails) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  WriteFile(dir / "src", Pattern(10000));
  for (CopyMethod method : {CopyMethod::kCopyFileRange, CopyMethod::kSendfile, CopyMethod::kReadWrite}) {
    // The source holds 10000 bytes. Expecting 0 or 9999 makes it look grown, expecting 10001 or
    // 2^40 makes it look cut short, and both directions must be reported as failure.
    for (uint64_t expected : {uint64_t{0}, uint64_t{9999}, uint64_t{10001}, uint64_t{1} << 40}) {
      SCOPED_TRACE(::testing::Message() << "expected " << expected << " method " << static_cast<int>(method));
      unique_fd in = OpenRead(dir / "src"), out = OpenWrite(dir / "dst");
      EXPECT_FALSE(CopyContents(in, out, expected, method));
      // A grown source is not followed past one byte beyond what was expected.
      struct stat st;
      ASSERT_EQ(fstat(out.get(), &st), 0);
      // Expecting 0 allows at most 1 byte in the destination, and 9999 allows 10000. For the two
      // larger expectations the source's own 10000 bytes are the limit.
      EXPECT_LE(static_cast<uint64_t>(st.st_size), std::min<uint64_t>(expected + 1, 10000));
    }
  }
}

// The main thread takes both permits, so the waiter can only get one after the first release.
// Three acquires are matched by three releases in total.
TEST(Semaphore, BoundsHoldersAndWakesWaiters) {
  Semaphore semaphore(2);
  semaphore.acquire();
  semaphore.acquire();
  std::atomic<bool> got{false};
  std::thread waiter([&] {
    semaphore.acquire();
    got = true;
    semaphore.release();
  });
  usleep(20000);  // the waiter must still be blocked (no permit is free)
  // A waiter thread that starts late leaves the flag false as well, so slow scheduling cannot make
  // this check fail.
  EXPECT_FALSE(got.load());
  semaphore.release();
  // Joining first guarantees that the waiter has set the flag and returned its permit before the
  // checks below.
  waiter.join();
  EXPECT_TRUE(got.load());
  semaphore.release();
  // The waiter's acquire brings the number held from 1 back to 2, so the peak stays at 2.
  EXPECT_EQ(semaphore.peak_held(), 2u);
}

// The thread count follows the number of pairs between a floor of 1 and a ceiling of 32: 0 pairs
// still give 1 thread, and 1000 give 32.
TEST(CopyWorkers, CountsOfThreads) {
  EXPECT_EQ(WorkerCount(0), 1u);
  EXPECT_EQ(WorkerCount(1), 1u);
  EXPECT_EQ(WorkerCount(31), 31u);
  EXPECT_EQ(WorkerCount(32), 32u);
  EXPECT_EQ(WorkerCount(1000), 32u);
  EXPECT_GE(AvailableProcessors(), 1u);
}

// Gives each test its own directories and log, as gtest builds a new fixture object per test. The
// exact listings and message counts below depend on that.
class RunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal assertion in SetUp keeps the test body from running, so the tests can rely on both
    // directories.
    ASSERT_TRUE(dir_.ok());
    ASSERT_EQ(mkdir((dir_ / "src").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir_ / "cache").c_str(), 0755), 0);
  }
  std::string Src(const std::string& name) const { return dir_ / ("src/" + name); }
  std::string Dst(const std::string& name) const { return dir_ / ("cache/" + name); }

  TempDir dir_;
  SeederLog log_;
};

TEST_F(RunTest, EmptyListRunsOneWorker) {
  const PoolStats stats = RunCopyWorkers({}, 8);
  EXPECT_EQ(stats.threads, 1u);
  // The lone worker finds no pair to claim and never takes a permit.
  EXPECT_EQ(stats.peak_permits, 0u);
  EXPECT_TRUE(log_.messages().empty());
}

TEST_F(RunTest, CopiesWithModesAndLogs) {
  // The sources carry different modes because the mode has to travel with the content. 0755 and
  // 0600 arrive unchanged, while 0666 loses write access for group and others and arrives as 0644.
  WriteFile(Src("exec"), "exec content", 0755);
  WriteFile(Src("open"), "open content", 0666);
  WriteFile(Src("private"), "private content", 0600);
  WriteFile(Src("empty"), "", 0644);
  WriteFile(Dst("open"), "old destination", 0600);  // replaced by the rename
  run({{Src("exec"), Dst("exec")}, {Src("open"), Dst("open")}, {Src("private"), Dst("private")},
       {Src("empty"), Dst("empty")}});
  // Four names and nothing else: the temporary files are gone, and the older "open" was replaced,
  // not kept beside the new one.
  EXPECT_EQ(ListDir(dir_ / "cache"), (std::vector<std::string>{"empty", "exec", "open", "private"}));
  EXPECT_EQ(ReadFile(Dst("exec")), "exec content");
  EXPECT_EQ(ReadFile(Dst("open")), "open content");
  EXPECT_EQ(ReadFile(Dst("empty")), "");
  EXPECT_EQ(ModeOf(Dst("exec")), 0755u);
  EXPECT_EQ(ModeOf(Dst("open")), 0644u);
  EXPECT_EQ(ModeOf(Dst("private")), 0600u);
  EXPECT_TRUE(log_.Has("Copied file from " + Src("exec") + " to " + Dst("exec") + ".tmp"));
  EXPECT_TRUE(log_.Has("Renamed temporary file from " + Dst("exec") + ".tmp to " + Dst("exec")));
  // Four pairs log two lines each, one for the copy and one for the rename.
  EXPECT_EQ(log_.Count(KORVANE_LOG_INFO), 8u);
  EXPECT_EQ(log_.Count(KORVANE_LOG_WARN), 0u);
}

TEST_F(RunTest, FailedPairsLeaveNothingAndDoNotStopOthers) {
  WriteFile(Src("good"), "good");
  // This source is fine; its pair fails because the directory cache/x86 does not exist and the
  // copy does not create it.
  WriteFile(Src("no-isa-dir"), "x");
  ASSERT_EQ(mkdir(Src("a-directory").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(Dst("taken").c_str(), 0755), 0);  // rename cannot replace a directory
  WriteFile(Src("taken"), "x");
  // The only pair that can succeed comes last, so it is reached only if the failures before it do
  // not end the run.
  run({{Src("missing"), Dst("missing")},
       {Src("no-isa-dir"), dir_ / "cache/x86/no-isa-dir"},
       {Src("a-directory"), Dst("a-directory")},
       // A file whose size says 0 but which reads as more: the copy ends
       // with a different count than the size.
       {"/proc/self/status", Dst("grew")},
       {Src("taken"), Dst("taken")},
       {Src("good"), Dst("good")}});
  // "taken" is the directory made above. The temporary file of its failed rename must have been
  // removed, or "taken.tmp" would be listed too.
  EXPECT_EQ(ListDir(dir_ / "cache"), (std::vector<std::string>{"good", "taken"}));
  EXPECT_TRUE(ListDir(Dst("taken")).empty());
  EXPECT_EQ(ReadFile(Dst("good")), "good");
  const std::pair<std::string, std::string> not_copied[] = {
      {Src("missing"), Dst("missing")},
      {Src("no-isa-dir"), dir_ / "cache/x86/no-isa-dir"},
      {Src("a-directory"), Dst("a-directory")},
      {"/proc/self/status", Dst("grew")},
  };
  for (const auto& [source, destination] : not_copied) {
    EXPECT_TRUE(log_.Has("Unable to copy file " + source + " to " + destination + ".tmp!")) << source;
  }
  EXPECT_TRUE(log_.Has("Unable to rename temporary file from " + Dst("taken") + ".tmp to " + Dst("taken")));
  // Four failed copies and one failed rename give one warning each.
  EXPECT_EQ(log_.Count(KORVANE_LOG_WARN), 5u);
}

TEST_F(RunTest, StaleTemporaryFileIsNeverFollowedOrReused) {
  WriteFile(Src("linked"), "new content", 0644);
  WriteFile(Src("foreign"), "new content", 0755);
  // A link planted where the temporary file goes must not redirect the write.
  WriteFile(dir_ / "victim", "precious", 0600);
  ASSERT_EQ(symlink((dir_ / "victim").c_str(), (Dst("linked") + ".tmp").c_str()), 0);
  // A stale temporary file with another owner and mode is not kept as it is.
  WriteFile(Dst("foreign") + ".tmp", "stale stale stale stale", 0666);
  // Only root may give a file to another user. Otherwise this step is left out, and the stale file
  // differs just in content and mode.
  if (geteuid() == 0) {
    ASSERT_EQ(chown((Dst("foreign") + ".tmp").c_str(), 1234, 1234), 0);
  }
  run({{Src("linked"), Dst("linked")}, {Src("foreign"), Dst("foreign")}});
  EXPECT_EQ(ReadFile(dir_ / "victim"), "precious");
  EXPECT_EQ(ModeOf(dir_ / "victim"), 0600u);
  EXPECT_EQ(ListDir(dir_ / "cache"), (std::vector<std::string>{"foreign", "linked"}));
  struct stat st;
  for (const char* name : {"linked", "foreign"}) {
    // lstat does not follow links, so a destination that is itself the planted link fails the
    // regular-file check.
    ASSERT_EQ(lstat(Dst(name).c_str(), &st), 0) << name;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
    // A stale file that was merely overwritten and renamed would still belong to user 1234 in a
    // root run.
    EXPECT_EQ(st.st_uid, geteuid()) << name;
    // The stale text is 23 bytes long and the new one 11, so writing over it without truncation
    // would leave a visible tail.
    EXPECT_EQ(ReadFile(Dst(name)), "new content") << name;
  }
  EXPECT_EQ(ModeOf(Dst("linked")), 0644u);
  EXPECT_EQ(ModeOf(Dst("foreign")), 0755u);
}

TEST_F(RunTest, OneDestinationIsWrittenOnce) {
  WriteFile(Src("first"), "first");
  WriteFile(Src("second"), "second");
  WriteFile(Src("other"), "other");
  // The two pairs for "same" are kept apart by another one, so duplicates must be found across the
  // whole list. The earlier pair in the list wins, whichever worker runs first.
  run({{Src("first"), Dst("same")}, {Src("other"), Dst("other")}, {Src("second"), Dst("same")}});
  EXPECT_EQ(ReadFile(Dst("same")), "first");
  EXPECT_EQ(ReadFile(Dst("other")), "other");
  EXPECT_TRUE(log_.Has("Not copying " + Src("second") + ": " + Dst("same") + " already has " +
                       Src("first") + " as its source"));
  EXPECT_FALSE(log_.Has("Copied file from " + Src("second") + " to " + Dst("same") + ".tmp"));
}

TEST_F(RunTest, ManyPairsUseAllWorkersWithinThePermits) {
  std::vector<CopyPair> pairs;
  for (int i = 0; i < 100; ++i) {
    const std::string name = "f" + std::to_string(i);
    // Sizes run from 0 to 99 * 997 = 98703 bytes, so an empty file is among them and the workers
    // finish at different times.
    WriteFile(Src(name), Pattern(static_cast<size_t>(i) * 997));
    pairs.push_back({Src(name), Dst(name)});
  }
  const PoolStats stats = RunCopyWorkers(pairs, 8);
  // 100 pairs exceed the ceiling, so 32 threads compete for 8 permits.
  EXPECT_EQ(stats.threads, 32u);
  // How many copies overlap depends on scheduling. Only the bounds are certain: at least one
  // permit was used, and no more than 8 at once.
  EXPECT_GE(stats.peak_permits, 1u);
  EXPECT_LE(stats.peak_permits, 8u);
  EXPECT_EQ(ListDir(dir_ / "cache").size(), 100u);
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(ReadFile(Dst("f" + std::to_string(i))), Pattern(static_cast<size_t>(i) * 997));
  }
  // Each pair was claimed once: one copy and one rename line each.
  EXPECT_EQ(log_.Count(KORVANE_LOG_INFO), 200u);
}

// Two workers have to take turns on a single permit. A worker that never gave its permit back, or
// needed a second one while holding the first, could leave this test hanging.
TEST_F(RunTest, OnePermitStillFinishes) {
  WriteFile(Src("a"), "a");
  WriteFile(Src("b"), "b");
  const PoolStats stats = RunCopyWorkers({{Src("a"), Dst("a")}, {Src("b"), Dst("b")}}, 1);
  EXPECT_EQ(stats.threads, 2u);
  EXPECT_EQ(stats.peak_permits, 1u);
  EXPECT_EQ(ListDir(dir_ / "cache"), (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace aotseed
