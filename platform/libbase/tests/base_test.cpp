/*
 * Exercises the base library: logging, descriptor ownership, path and file helpers, mappings and
 * property parsing. The tests work on real descriptors, a temporary directory and properties set
 * through a test hook, and they remove the files and properties they create at the end. Several
 * checks rely on state left by the lines before them, such as a descriptor number that has just
 * been freed, so their order matters.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

// StreamAndErrnoForms expects this tag on its captured records.
#define LOG_TAG "basetest"
#include "korvane-base/file.h"
#include "korvane-base/logging.h"
#include "korvane-base/mapped_file.h"
#include "korvane-base/properties.h"
#include "korvane-base/unique_fd.h"
#include "korvane/properties_test.h"
#include "log/log_test.h"

using namespace korvane::base;
using korvane::logtest::LogCapture;

TEST(BaseLoggingTest, StreamAndErrnoForms) {
  LogCapture capture;
  LOG(WARNING) << "BndCache: " << 42;
  errno = ENOENT;
  PLOG(ERROR) << "Failed to open x";
  EXPECT_EQ(errno, ENOENT) << "logging preserves errno";
  LOG(DEBUG) << "filtered";  // below the default minimum
  auto records = capture.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].tag, "basetest");
  EXPECT_EQ(records[0].message, "BndCache: 42");
  EXPECT_EQ(records[1].message, "Failed to open x: No such file or directory");
  // Both checks assume the minimum is still INFO, its initial value; a test that changes it has to
  // put the old one back.
  EXPECT_TRUE(ShouldLog(ERROR, "FMQ"));
  EXPECT_FALSE(ShouldLog(DEBUG, "FMQ"));
}

TEST(BaseLoggingDeathTest, CheckFailureIsFatal) {
  EXPECT_DEATH({ int x = 1; CHECK(x == 2) << "because"; }, "Check failed: x == 2 because");
}

TEST(UniqueFdTest, ClosesExactlyOnce) {
  int raw;
  {
    unique_fd fd(open("/dev/null", O_RDONLY | O_CLOEXEC));
    raw = fd.get();
    ASSERT_GE(raw, 0);
    unique_fd moved(std::move(fd));
    EXPECT_FALSE(fd.ok());
    EXPECT_EQ(moved.get(), raw);
    // Another descriptor that takes the same number after reset must survive
    // the destruction of the moved-from object.
    moved.reset();
    // F_GETFD fails on a closed number, which shows that the reset really closed it.
    EXPECT_EQ(fcntl(raw, F_GETFD), -1);
    int again = open("/dev/null", O_RDONLY | O_CLOEXEC);
    // open returns the lowest free number, so the one just closed comes back. Code that opens a
    // descriptor in between would break this expectation.
    EXPECT_EQ(again, raw);
  }
  // Both unique_fd objects are gone by now. Neither still held the number, so the raw descriptor
  // opened last must be alive.
  EXPECT_NE(fcntl(raw, F_GETFD), -1) << "a reused number was closed twice";
  close(raw);
  unique_fd released(open("/dev/null", O_RDONLY | O_CLOEXEC));
  int kept = released.release();
  EXPECT_NE(fcntl(kept, F_GETFD), -1);
  close(kept);
}

TEST(FileTest, PathHelpers) {
  const struct { const char* in; const char* dir; const char* base; } cases[] = {
      {"/a/b/c", "/a/b", "c"}, {"/a/b/", "/a", "b"}, {"name", ".", "name"},
      {"/", "/", "/"},         {"//x", "/", "x"},    {"a//b", "a", "b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Dirname(c.in), c.dir) << c.in;
    EXPECT_EQ(Basename(c.in), c.base) << c.in;
  }
  char dir[] = "/tmp/baseXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string file = std::string(dir) + "/f";
  std::string link = std::string(dir) + "/l";
  ASSERT_TRUE(WriteStringToFd("hello", unique_fd(open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600))));
  ASSERT_EQ(symlink("f", link.c_str()), 0);
  std::string out;
  ASSERT_TRUE(Readlink(link, &out));
  EXPECT_EQ(out, "f");
  ASSERT_TRUE(Realpath(link, &out));
  // The temporary directory may itself lie behind a symlink, so the expected path is built from
  // its resolved form.
  std::string real_dir;
  ASSERT_TRUE(Realpath(dir, &real_dir));
  EXPECT_EQ(out, real_dir + "/f");
  EXPECT_FALSE(Realpath(std::string(dir) + "/missing", &out));
  EXPECT_EQ(errno, ENOENT);
  ASSERT_TRUE(ReadFileToString(file, &out));
  EXPECT_EQ(out, "hello");

  unique_fd fd(open(file.c_str(), O_RDONLY | O_CLOEXEC));
  // Offset 1 is not page-aligned, so this covers the slop handling: bytes 1 to 3 of "hello" are
  // "ell".
  auto mapped = MappedFile::FromFd(fd, 1, 3, PROT_READ);
  ASSERT_NE(mapped, nullptr);
  EXPECT_EQ(std::string(mapped->data(), mapped->size()), "ell");
  EXPECT_EQ(MappedFile::FromFd(fd, 0, 0, PROT_READ), nullptr);
  unlink(link.c_str());
  unlink(file.c_str());
  rmdir(dir);
}

TEST(PropertiesTest, BoolAndIntParsing) {
  // Each value is read with both defaults. The columns differ only for "maybe" and the empty
  // string, where the default decides the result.
  const struct { const char* v; bool expect_default_false; bool expect_default_true; } cases[] = {
      {"1", true, true},  {"true", true, true},   {"on", true, true},     {"yes", true, true},
      {"0", false, false}, {"false", false, false}, {"off", false, false}, {"maybe", false, true},
      {"", false, true},
  };
  for (const auto& c : cases) {
    korvane_test_set_property("debug.b", c.v);
    EXPECT_EQ(GetBoolProperty("debug.b", false), c.expect_default_false) << c.v;
    EXPECT_EQ(GetBoolProperty("debug.b", true), c.expect_default_true) << c.v;
  }
  korvane_test_set_property("debug.i", "0x10");
  EXPECT_EQ(GetIntProperty("debug.i", -1), 16);
  // The value parses as 16, which is above the maximum of 15, so the default is returned.
  EXPECT_EQ(GetIntProperty("debug.i", -1, 0, 15), -1);
  EXPECT_EQ(GetProperty("debug.unset", "dflt"), "dflt");
  korvane_test_clear_properties();
}
