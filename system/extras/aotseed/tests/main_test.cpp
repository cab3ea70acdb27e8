// The command in process, on partitions that name nothing to copy (so the
// host's real cache directory is never reached).
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "aotseed/aotseed.h"
#include "korvane-testing/syscall_fault.h"
#include "test_util.h"

namespace aotseed {
namespace {

using testing::SeederLog;
using testing::TempDir;
using testing::WriteFile;

// Logged for a missing marker and for one of the wrong type alike, so the tests tell these cases
// apart by their setup and not by the message.
constexpr char kNoMarker[] =
    "system_other partition does not appear to have been built to contain preopted files.";

// Takes the arguments by value because main wants writable, null-terminated strings; the copies
// stay alive until the call returns. The closing null pointer follows the C convention for argv
// and is not counted in argc.
int RunSeeder(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return aotseed::main(static_cast<int>(args.size()), argv.data());
}

TEST(SeederMain, WrongArgumentCounts) {
  for (const auto& args : {std::vector<std::string>{"aotseed"},
                           std::vector<std::string>{"aotseed", "/a", "/b"}}) {
    SeederLog log;
    EXPECT_EQ(RunSeeder(args), 1);
    EXPECT_EQ(log.messages(), std::vector<std::string>{"Usage: aotseed <preopts-mount-point>"});
    EXPECT_EQ(log.Count(KORVANE_LOG_ERROR), 1u);
  }
  SeederLog log;
  // With no arguments there is not even an array. The count has to be checked before argv is read,
  // or this call would crash.
  EXPECT_EQ(aotseed::main(0, nullptr), 1);
  EXPECT_TRUE(log.Has("Usage: aotseed <preopts-mount-point>"));
}

TEST(SeederMain, MarkerMustBeARegularFile) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  WriteFile(dir / "real-marker", "");
  struct Case {
    const char* name;
    // The lambdas capture nothing, so they convert to plain function pointers and get the
    // directory as a parameter.
    void (*make)(const TempDir&);
    int status;
  } cases[] = {
      {"missing", [](const TempDir&) {}, 1},
      {"directory", [](const TempDir& d) { mkdir((d / "m/system-other-obcx-marker").c_str(), 0755); }, 1},
      {"dangling link",
       [](const TempDir& d) { symlink("/nonexistent", (d / "m/system-other-obcx-marker").c_str()); }, 1},
      {"link to a directory",
       [](const TempDir& d) { symlink(d.path().c_str(), (d / "m/system-other-obcx-marker").c_str()); }, 1},
      {"link to a file",
       [](const TempDir& d) { symlink((d / "real-marker").c_str(), (d / "m/system-other-obcx-marker").c_str()); }, 0},
      {"regular file", [](const TempDir& d) { WriteFile(d / "m/system-other-obcx-marker", ""); }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir case_dir;
    ASSERT_TRUE(case_dir.ok());
    // The mount point is a subdirectory, so "real-marker" lies outside it and a link can lead out
    // of the partition.
    ASSERT_EQ(mkdir((case_dir / "m").c_str(), 0755), 0);
    WriteFile(case_dir / "real-marker", "");
    // Has to run after "m" exists, since it places the marker inside.
    c.make(case_dir);
    SeederLog log;
    EXPECT_EQ(RunSeeder({"aotseed", case_dir / "m"}), c.status);
    if (c.status == 1) {
      EXPECT_EQ(log.messages(), std::vector<std::string>{kNoMarker});
      // A partition without the files is logged as information, not as an error, although the exit
      // status is 1.
      EXPECT_EQ(log.Count(KORVANE_LOG_INFO), 1u);
    } else {
      // Nothing to copy: the workers run with nothing to do.
      EXPECT_EQ(log.messages(), std::vector<std::string>{"aotseed from " + (case_dir / "m")});
    }
  }
}

TEST(SeederMain, SetsTheUmask) {
  // Starts from a mask other than the expected one, so the check below cannot pass by accident.
  umask(077);
  SeederLog log;
  // Even this usage error must come after the mask is set, which fixes the order of the first
  // steps in main.
  EXPECT_EQ(RunSeeder({"aotseed"}), 1);
  // umask returns the previous mask while setting a new one. The call therefore reads what main
  // left and keeps 022 in place.
  EXPECT_EQ(umask(022), 022u);
}

TEST(SeederMain, NamelessFilesAreSkippedAndTheRunSucceeds) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  WriteFile(dir / "system-other-obcx-marker", "");
  WriteFile(dir / "oat/x86/base.obcx", "x");     // no directory before oat
  WriteFile(dir / "system/app/Foo/x86/Foo.vmi", "x");  // no oat at all
  SeederLog log;
  EXPECT_EQ(RunSeeder({"aotseed", dir.path()}), 0);
  EXPECT_TRUE(log.Has("Unable to figure out destination for " + (dir / "oat/x86/base.obcx")));
  EXPECT_TRUE(log.Has("Unable to figure out destination for " + (dir / "system/app/Foo/x86/Foo.vmi")));
  // Each of the two files logs one error, for the oat directory that was not found. Neither
  // changes the exit status, and with no pairs left nothing is copied.
  EXPECT_EQ(log.Count(KORVANE_LOG_ERROR), 2u);
}

TEST(SeederMain, MountPointThatCannotBeListed) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  WriteFile(dir / "system-other-obcx-marker", "");
  // The marker is found, but no descriptor is left to list the directory.
  const int status = testing::RunInChild([&] {
    SeederLog log;
    testing::LeaveFreeDescriptors(0);
    const int rc = RunSeeder({"aotseed", dir.path()});
    const bool logged = log.Has("Unable to traverse " + dir.path() + ": Too many open files");
    // The outcome returns to the parent as an exit status: 0 when both conditions held, otherwise
    // 2.
    return rc == 1 && logged ? 0 : 2;
  });
  EXPECT_EQ(status, 0);
}

TEST(SeederMain, MountPointWhoseListingFails) {
  if (!korvane::testing::CanFailSyscalls()) GTEST_SKIP() << "no seccomp filters here";
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  WriteFile(dir / "system-other-obcx-marker", "");
  // This file would get a destination. The failed listing makes main return before anything is
  // copied, so the real cache directory stays out of reach.
  WriteFile(dir / "system/app/Foo/oat/x86_64/Foo.obcx", "x");
  SeederLog log;
  // The directory opens normally and only reading its entries fails. At the top level that error
  // ends the run, whereas an error in a subdirectory would be dropped with its subtree.
  ASSERT_TRUE(korvane::testing::RunWithFailingDirectoryReads(EOVERFLOW, [&] {
    EXPECT_EQ(RunSeeder({"aotseed", dir.path()}), 1);
  }));
  EXPECT_TRUE(log.Has("Unable to traverse " + dir.path() + ": " + strerror(EOVERFLOW)));
  EXPECT_EQ(log.Count(KORVANE_LOG_ERROR), 1u);
}

}  // namespace
}  // namespace aotseed
