/*
 * Checks find_preopted_files against small trees built in a fresh TempDir: which files it takes,
 * how it forms their paths, and which failures it reports. The walk appends paths to the caller's
 * vector and returns an error code, so EXPECT_FALSE on the call means success. An unusable start
 * is an error, while a subdirectory that cannot be opened is passed over and the walk still
 * succeeds.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "aotseed/aotseed.h"
#include "korvane-testing/syscall_fault.h"
#include "test_util.h"

namespace aotseed {
namespace {

using testing::TempDir;
using testing::WriteFile;

// Takes its argument by value, so the caller's vector keeps its order.
std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(FindPreoptedFiles, TakesRegularFilesByExactExtension) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string m = dir.path();
  const char* taken[] = {"system/app/Foo/oat/x86_64/Foo.obcx", "system/app/Foo/oat/x86_64/Foo.vbcx",
                         "system/app/Foo/oat/x86_64/Foo.vmi", "a.b.obcx", "..obcx",
                         "deep/1/2/3/4/5/6/7/8/x.vmi", "Caf\xc3\xa9/n\xff.obcx"};
  // ".obcx" is left because nothing precedes the dot, whereas "..obcx" above has "." as its stem.
  // The last entry creates a directory with a matching name, which must not be taken itself.
  const char* left[] = {".obcx", "Foo.OBCX", "Foo.obcx.bak", "Foo.obcxx", "Foo", "Foo.dat",
                        "Foo.bin", "dir.obcx/ignored.txt"};
  for (const char* p : taken) WriteFile(dir / p, "x");
  for (const char* p : left) WriteFile(dir / p, "x");
  // Links are never taken or followed, whatever they point at.
  ASSERT_EQ(symlink((dir / "a.b.obcx").c_str(), (dir / "link.obcx").c_str()), 0);
  // Following this link would list the Foo files a second time, under linked-dir/.
  ASSERT_EQ(symlink((dir / "system").c_str(), (dir / "linked-dir").c_str()), 0);
  ASSERT_EQ(symlink("/nonexistent", (dir / "dangling.vmi").c_str()), 0);
  // Neither is a FIFO with a matching name.
  ASSERT_EQ(mkfifo((dir / "pipe.obcx").c_str(), 0644), 0);

  std::vector<std::string> files;
  EXPECT_FALSE(find_preopted_files(m, &files));
  std::vector<std::string> expected;
  for (const char* p : taken) expected.push_back(dir / p);
  // Directory order is unspecified, so both sides are sorted before comparing.
  EXPECT_EQ(Sorted(files), Sorted(expected));
}

TEST(FindPreoptedFiles, AppendsAndJoinsWithOneSlash) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  WriteFile(dir / "sub/x.obcx", "x");
  std::vector<std::string> files = {"kept"};
  // The start already ends in a slash; the result must not contain "//", and "kept" must stay in
  // front.
  EXPECT_FALSE(find_preopted_files(dir.path() + "/", &files));
  EXPECT_EQ(files, (std::vector<std::string>{"kept", dir.path() + "/sub/x.obcx"}));
}

TEST(FindPreoptedFiles, FollowsALinkGivenAsTheStart) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  WriteFile(dir / "real/oat/x.obcx", "x");
  ASSERT_EQ(symlink((dir / "real").c_str(), (dir / "start").c_str()), 0);
  std::vector<std::string> files;
  EXPECT_FALSE(find_preopted_files(dir / "start", &files));
  // The path keeps the link's own name, start/, rather than its target real/.
  EXPECT_EQ(files, (std::vector<std::string>{dir / "start/oat/x.obcx"}));
}

TEST(FindPreoptedFiles, FailsOnlyForTheStart) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  std::vector<std::string> files;
  EXPECT_EQ(find_preopted_files(dir / "missing", &files), std::errc::no_such_file_or_directory);
  WriteFile(dir / "plain", "x");
  EXPECT_EQ(find_preopted_files(dir / "plain", &files), std::errc::not_a_directory);
  EXPECT_TRUE(files.empty());
}

// A listing of the start that fails part-way (EOVERFLOW is what a 32-bit
// reader without large-file support meets) is the walk's error, never an
// empty partition.
TEST(FindPreoptedFiles, FailsWhenTheStartCannotBeRead) {
  if (!korvane::testing::CanFailSyscalls()) GTEST_SKIP() << "no seccomp filters here";
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  WriteFile(dir / "top.obcx", "x");
  for (int error : {EOVERFLOW, EIO}) {
    SCOPED_TRACE(error);
    std::vector<std::string> files;
    ASSERT_TRUE(korvane::testing::RunWithFailingDirectoryReads(error, [&] {
      EXPECT_EQ(find_preopted_files(dir.path(), &files), std::error_code(error, std::system_category()));
    }));
    EXPECT_TRUE(files.empty());
  }
}

TEST(FindPreoptedFiles, SkipsASubdirectoryItCannotOpen) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  WriteFile(dir / "top.obcx", "x");
  WriteFile(dir / "sub/below.obcx", "x");
  // Root opens any directory whatever its mode, so the subdirectory fails
  // for want of a descriptor: the start gets the last one there is.
  const int status = testing::RunInChild([&] {
    // The limit becomes 3 + 1 = 4, so descriptor 3 is the only one free; the start holds it while
    // sub is tried.
    testing::LeaveFreeDescriptors(1);
    std::vector<std::string> files;
    const bool ok = !find_preopted_files(dir.path(), &files) &&
                    files == std::vector<std::string>{dir / "top.obcx"};
    // A failed expectation in the forked child would not reach the parent's test result, so the
    // outcome travels as the exit status.
    return ok ? 0 : 1;
  });
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace aotseed
