// The freshness hash, with the partition build-date rows pointed at mount
// points of the test's own.
#include <string.h>
#include <sys/stat.h>

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "bnd_cache/target_crc.h"
#include "bnd_cache_testing/temp_dir.h"
#include "korvane/properties_test.h"
#include "target_crc_internal.h"
#include "test_paths.h"

namespace korvane::bndcache {
namespace {

using testing::TempDir;

constexpr int64_t kCutoff = 1577836800;  // 2020-01-01 00:00:00 UTC

// Fields without a parameter are zero, so the results depend on nothing but the arguments.
struct stat Stat(int64_t ino, int64_t size, int64_t mtime, int64_t ctime, int64_t mtime_ns,
                 int64_t ctime_ns, dev_t dev = 0) {
  struct stat st;
  memset(&st, 0, sizeof(st));
  st.st_ino = static_cast<ino_t>(ino);
  st.st_size = size;
  st.st_mtim = {static_cast<time_t>(mtime), static_cast<long>(mtime_ns)};
  st.st_ctim = {static_cast<time_t>(ctime), static_cast<long>(ctime_ns)};
  st.st_dev = dev;
  return st;
}

// The hash written out step by step, as the reference.
uint64_t Reference(const struct stat& st, std::optional<uint64_t> build_date) {
  // Scrambles one value so that nearby inputs, such as times one second apart, give very different
  // words.
  auto mix = [](uint64_t z) {
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  };
  uint64_t h = 0xCBF29CE484222325ULL;
  // The right side reads `h` as it was before this step, and the shifts make the result depend on
  // order. The fields below must therefore be combined in exactly this sequence.
  auto combine = [&](uint64_t v) { h ^= mix(v) + 0x9E3779B97F4A7C15ULL + (h << 12) + (h >> 4); };
  combine(static_cast<uint64_t>(st.st_ino));
  combine(static_cast<uint64_t>(st.st_size));
  combine(static_cast<uint64_t>(st.st_mtim.tv_sec));
  combine(static_cast<uint64_t>(st.st_ctim.tv_sec));
  combine(static_cast<uint64_t>(st.st_mtim.tv_nsec));
  combine(static_cast<uint64_t>(st.st_ctim.tv_nsec));
  // Without a build date nothing is combined at all, which is not the same as combining a zero.
  if (build_date) combine(*build_date);
  return h;
}

class TargetCrc : public ::testing::Test {
 protected:
  void SetUp() override { korvane_test_clear_properties(); }
  void TearDown() override { korvane_test_clear_properties(); }
};

TEST_F(TargetCrc, WorkedExample) {
  // A fixed result catches a change made to the code and to Reference alike; such a change would
  // make existing caches stale. The modification time is past the cutoff, so no build date from
  // the host enters.
  EXPECT_EQ(GenerateTargetCrc(Stat(1234, 5678, 1700000000, 1700000001, 123456789, 987654321)),
            0x951707A2433EE19DULL);
}

TEST_F(TargetCrc, EveryFieldCounts) {
  // Both times lie after the cutoff, and adding one second keeps them there, so a build date never
  // hides or causes a difference.
  const struct stat base = Stat(1, 2, 1700000000, 1700000000, 3, 4);
  const uint64_t h = GenerateTargetCrc(base);
  for (int field = 0; field < 6; ++field) {
    struct stat st = base;
    switch (field) {
      case 0: st.st_ino++; break;
      case 1: st.st_size++; break;
      case 2: st.st_mtim.tv_sec++; break;
      case 3: st.st_ctim.tv_sec++; break;
      case 4: st.st_mtim.tv_nsec++; break;
      case 5: st.st_ctim.tv_nsec++; break;
    }
    EXPECT_NE(GenerateTargetCrc(st), h) << field;
  }
  // Fields the hash does not read.
  struct stat other = base;
  other.st_mode = 0777;
  other.st_atim.tv_sec = 5;
  other.st_nlink = 9;
  EXPECT_EQ(GenerateTargetCrc(other), h);
}

// Each case builds its own table, so the caches start empty.
struct Table {
  // The default mount points do not exist, so their rows match no device.
  explicit Table(const char* first_mount, const char* second_mount = "/nonexistent-second")
      : rows{{first_mount, "test.first.build.date"},
             {second_mount, "test.second.build.date"},
             {"/nonexistent-third", "test.third.build.date"}},
        table{rows, &fallback} {}
  PartitionRow rows[3];
  std::atomic<uint64_t> fallback{0};
  // Declared last because it is built from `rows` and the address of `fallback`, and members are
  // initialised in the order of declaration.
  PartitionTable table;
};

TEST_F(TargetCrc, CutoffDecidesWhetherTheBuildDateCounts) {
  korvane_test_set_property("ro.build.date.utc", "1600000000");
  const uint64_t date = ReferenceFnv1a("1600000000");
  struct {
    int64_t mtime;
    // True when the modification time is at or before the cutoff: kCutoff itself is old, kCutoff +
    // 1 is not. Negative times are old as well, so the comparison has to be signed.
    bool old;
  } cases[] = {{kCutoff + 1, false}, {kCutoff, true}, {0, true}, {-5, true}, {1700000000, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mtime);
    Table t("/nonexistent-first");
    // No row can match device 77 as none of the mount points exist, so the date comes from
    // "ro.build.date.utc".
    const struct stat st = Stat(7, 8, c.mtime, 1700000000, 0, 0, 77);
    EXPECT_EQ(GenerateTargetCrcWith(st, t.table),
              Reference(st, c.old ? std::optional<uint64_t>(date) : std::nullopt));
  }
}

TEST_F(TargetCrc, FirstMatchingPartitionWins) {
  TempDir dir;
  struct stat here;
  // The temporary directory stands in for a mount point; its device number is what the second row
  // should resolve to.
  ASSERT_EQ(stat(dir.path().c_str(), &here), 0);
  korvane_test_set_property("test.second.build.date", "second");
  korvane_test_set_property("ro.build.date.utc", "fallback");

  Table t("/nonexistent-first", dir.path().c_str());
  // A modification time of 100 is far before the cutoff, so the build date counts.
  const struct stat st = Stat(7, 8, 100, 100, 0, 0, here.st_dev);
  EXPECT_EQ(GenerateTargetCrcWith(st, t.table), Reference(st, ReferenceFnv1a("second")));
  // A mount point that cannot be looked up is remembered as kNoDevice, while 0 means not looked up
  // yet. The search stops at the match, so the third row keeps its 0.
  EXPECT_EQ(t.rows[0].device.load(), kNoDevice);
  EXPECT_EQ(t.rows[1].device.load(), static_cast<uint64_t>(here.st_dev));
  EXPECT_EQ(t.rows[2].device.load(), 0u);  // never looked up
  EXPECT_EQ(t.rows[1].build_date.load(), ReferenceFnv1a("second"));

  // Resolved once: later property changes are not seen.
  korvane_test_set_property("test.second.build.date", "changed");
  EXPECT_EQ(GenerateTargetCrcWith(st, t.table), Reference(st, ReferenceFnv1a("second")));

  // Another device falls through every row to "ro.build.date.utc".
  const struct stat elsewhere = Stat(7, 8, 100, 100, 0, 0, here.st_dev + 1);
  EXPECT_EQ(GenerateTargetCrcWith(elsewhere, t.table),
            Reference(elsewhere, ReferenceFnv1a("fallback")));
  EXPECT_EQ(t.fallback.load(), ReferenceFnv1a("fallback"));
}

TEST_F(TargetCrc, EmptyPartitionPropertyFallsBackUnderItsOwnRow) {
  TempDir dir;
  struct stat here;
  ASSERT_EQ(stat(dir.path().c_str(), &here), 0);
  korvane_test_set_property("ro.build.date.utc", "fallback");
  Table t(dir.path().c_str());
  const struct stat st = Stat(7, 8, 100, 100, 0, 0, here.st_dev);
  EXPECT_EQ(GenerateTargetCrcWith(st, t.table), Reference(st, ReferenceFnv1a("fallback")));
  // The fallback value is stored in the matching row, and the table's shared slot stays
  // unresolved.
  EXPECT_EQ(t.rows[0].build_date.load(), ReferenceFnv1a("fallback"));
  EXPECT_EQ(t.fallback.load(), 0u);
}

TEST_F(TargetCrc, NoBuildDateAnywhere) {
  Table t("/nonexistent-first");
  const struct stat st = Stat(7, 8, 100, 100, 0, 0, 77);
  EXPECT_EQ(GenerateTargetCrcWith(st, t.table), Reference(st, std::nullopt));
  // The absence is stored as well, under a marker other than 0, which would mean not resolved yet.
  EXPECT_EQ(t.fallback.load(), kNoBuildDate);
}

TEST_F(TargetCrc, ResolvedValuesAreKept) {
  std::atomic<uint64_t> cache{12345};
  korvane_test_set_property("test.x", "x");
  // A nonzero cache is returned as it is, without reading the property; once it is set to 0, the
  // property is read and hashed.
  EXPECT_EQ(ResolvePropertyHash("test.x", cache), 12345u);
  cache = 0;
  EXPECT_EQ(ResolvePropertyHash("test.x", cache), ReferenceFnv1a("x"));
  std::atomic<uint64_t> empty{0};
  EXPECT_EQ(ResolvePropertyHash("ro.build.date.utc", empty), kNoBuildDate);
}

TEST_F(TargetCrc, DefaultTableReadsTheFallbackOnThisHost) {
  // No "/system" and friends here share a device with the temp dir.
  TempDir dir;
  struct stat st;
  ASSERT_EQ(stat(dir.path().c_str(), &st), 0);
  // Forces an old modification time, so that the build-date path is taken.
  st.st_mtim.tv_sec = 1000;
  bool shares_device = false;
  // If a mount point shares the device, its row would match and the fallback would not be what is
  // tested, so the test is skipped.
  for (const PartitionRow& row : DefaultPartitionTable().rows) {
    struct stat mount;
    if (stat(row.mount_point, &mount) == 0 && mount.st_dev == st.st_dev) shares_device = true;
  }
  if (shares_device) GTEST_SKIP() << "a partition mount point shares the temp dir's device";
  // SetUp cleared the properties, so there is no build date to combine.
  EXPECT_EQ(GenerateTargetCrc(st), Reference(st, std::nullopt));
}

}  // namespace
}  // namespace korvane::bndcache
