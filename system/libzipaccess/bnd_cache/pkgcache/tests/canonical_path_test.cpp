/*
 * Runs a table of paths through IsNormalizedAbsoluteBndPath, pairing refused ones such as
 * /proc/self/fd/3 with near misses such as /procfs/x, so prefixes must match whole components.
 */
#include <gtest/gtest.h>

#include "open_internal.h"

namespace korvane::bndcache {
namespace {

TEST(CanonicalPath, Table) {
  struct {
    const char* path;
    bool canonical;
  } cases[] = {
      {"/data/app/base.bnd", true},
      {"/a", true},
      {"/a/.hidden/..x/...", true},
      {"", false},
      {"/", false},
      {"relative/base.bnd", false},
      {"/data/app/", false},
      {"/data//app", false},
      {"/data/./app", false},
      {"/data/../app", false},
      {"/data/app/.", false},
      {"/data/app/..", false},
      {"/proc/self/fd/3", false},
      {"/dev/block/x", false},
      {"/procfs/x", true},
      {"/device/x", true},
  };
  for (const auto& c : cases) {
    // The path goes into the message because one loop covers the whole table.
    EXPECT_EQ(IsNormalizedAbsoluteBndPath(c.path), c.canonical) << c.path;
  }
}

}  // namespace
}  // namespace korvane::bndcache
