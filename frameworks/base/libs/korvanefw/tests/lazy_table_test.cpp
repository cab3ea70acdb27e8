// Tables read in place from a lazily loaded file: data that has not arrived
// must drop only what lies on it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <map>

#include "bnd_cache_testing/temp_dir.h"
#include "korvane-base/file.h"
#include "korvanefw_testing/table_builder.h"
#include "lazyfs/lazyfs.h"
#include "lazyfs/lazyfs_test.h"
#include "resource_entries.h"

namespace korvane {
namespace {

using restest::DefaultConfig;
using restest::LocaleConfig;
using restest::TableBuilder;

constexpr uint8_t kPkg = 0x7f;
// Enough entries that the type-spec flags run past the first verified block.
constexpr uint16_t kEntries = 1600;
constexpr uint16_t kConfigs = 3;  // default, fr, de: configuration indices 0, 1, 2

bool FlagsOn() { return true; }

// The configuration indices a record lists, the primary first.
std::vector<uint16_t> ListedConfigs(ResourceEncoder& enc, const EntryRecord& r) {
  // A record with one configuration holds its index directly; one with several holds the offset of
  // an overflow block, counted in 4-byte words, whose first word is the configuration-set
  // reference.
  if (!(r.bits & kRecordMulti)) return {static_cast<uint16_t>(r.config_or_overflow)};
  uint32_t reference;
  memcpy(&reference, enc.pools().overflow().data().data() + r.config_or_overflow * 4, 4);
  const auto& sets = enc.pools().config_sets().data();
  // The upper 18 bits count pairs of elements, so reference 0x10001 leads to element 8; the low 14
  // bits are the set's ordinal and are not needed here.
  const size_t start = 2 * size_t{reference >> 14};
  const size_t n = sets.at(start) & 0x7FFF;
  return std::vector<uint16_t>(sets.begin() + start + 3, sets.begin() + start + 3 + n);
}

// Writes a table of three configurations, each holding all the entries, to a real file and maps it
// through lazyfs, so that the missing ranges a test declares for the path apply to the mapping.
// Encode can then run against the same map with different bytes missing.
class LazyTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TableBuilder table;
    auto& t = table.AddPackage(kPkg, "p").AddType(1, "string", kEntries);
    const ResTable_config configs[kConfigs] = {DefaultConfig(), LocaleConfig("fr"),
                                               LocaleConfig("de")};
    for (uint16_t c = 0; c < kConfigs; ++c) {
      auto& cfg = t.AddConfig(configs[c]);
      for (uint16_t e = 0; e < kEntries; ++e) {
        cfg.Simple(e, "k" + std::to_string(e), Res_value::TYPE_STRING, 100u * c + e % 100);
      }
    }
    bytes_ = table.Build();
    path_ = dir_.Join("resources.rtbl");
    const int fd = open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(base::WriteStringToFd(bytes_, fd));
    map_ = lazyfs::LazyFsFileMap::Create(fd, 0, bytes_.size(), path_.c_str());
    // The mapping outlives the descriptor. Closing comes before the check so that a failed mapping
    // leaves no descriptor open.
    close(fd);
    ASSERT_NE(map_, nullptr);
    // Only the bag gate reads the assets; any package serves.
    assets_ = restest::MemoryBndAssets({{"resources.rtbl", bytes_}});
  }
  // The declared missing ranges are global state and would leak into the next test.
  void TearDown() override { lazyfs::testing::Reset(); }

  // Key -> listed configurations, encoding every entry from the mapping.
  std::map<uint32_t, std::vector<uint16_t>> Encode(bool walk) {
    // Loads the table afresh on each call, so that the loader's checks run with the ranges missing
    // at that moment.
    auto rtbl = LoadedRtbl::Load(map_->data(), map_->length(), map_.get());
    EXPECT_NE(rtbl, nullptr);
    if (rtbl == nullptr) return {};
    ResourceEncoder enc(FlagsOn);
    // Comes before the entries are processed. `walk` selects one of two ways to prepare the type
    // spec, and the test demands the same listing from both.
    EXPECT_NE(enc.EnsurePrecomputedTypeSpec(*rtbl->GetPackages()[0], 0, walk), nullptr);
    for (uint16_t e = 0; e < kEntries; ++e) {
      enc.ProcessSingleResource(*assets_, *rtbl, kPkg, true, 1, e, DedupPolicy::kNone);
    }
    std::map<uint32_t, std::vector<uint16_t>> listed;
    for (const EntryRecord& r : enc.records()) listed[r.key] = ListedConfigs(enc, r);
    return listed;
  }

  bndcache::testing::TempDir dir_;
  std::string bytes_, path_;
  std::unique_ptr<lazyfs::LazyFsFileMap> map_;
  std::shared_ptr<BndAssets> assets_;
};

TEST_F(LazyTableTest, AFailingVerificationDropsOnlyWhatLiesOnTheMissingBytes) {
  const std::vector<size_t> types = restest::FindChunks(bytes_, kChunkType);
  const std::vector<size_t> specs = restest::FindChunks(bytes_, kChunkTypeSpec);
  ASSERT_EQ(types.size(), kConfigs);
  ASSERT_EQ(specs.size(), 1u);
  // The flags are one 4-byte word per entry behind the header: entry 1500 lies 6000 bytes in and
  // entry 10 only 40, which puts them in different blocks.
  const auto flag_word = [&](uint16_t e) { return specs[0] + sizeof(ResTable_typeSpec) + 4 * e; };
  const std::vector<uint16_t> all = {0, 1, 2};
  struct Case {
    const char* name;
    off64_t missing;  // one missing 4-byte word of the file, or -1
    std::vector<uint16_t> listed;  // what every surviving resource lists
    int32_t dropped;  // the one entry that gets no record, or -1
  };
  // A hole in an offset table costs that configuration for all entries, even when only one word is
  // missing, whereas a hole in the flags costs a single entry or, near the start, nothing.
  const Case cases[] = {
      {"everything has arrived", -1, all, -1},
      {"fr's offset table", static_cast<off64_t>(types[1] + sizeof(ResTable_type)), {0, 2}, -1},
      {"the default configuration's offset table",
       static_cast<off64_t>(types[0] + sizeof(ResTable_type) + 400), {1, 2}, -1},
      {"a type-spec-flag word past the first block", static_cast<off64_t>(flag_word(1500)), all,
       1500},
      {"a type-spec-flag word in the first block still verified by the loader",
       static_cast<off64_t>(flag_word(10)), all, -1},
  };
  for (const Case& c : cases) {
    lazyfs::testing::Reset();
    if (c.missing >= 0) lazyfs::testing::AddMissingRange(path_, c.missing, 4);
    for (bool walk : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (walk ? ", walked" : ", looked up"));
      const auto listed = Encode(walk);
      EXPECT_EQ(listed.size(), c.dropped < 0 ? kEntries : kEntries - 1u);
      for (uint16_t e = 0; e < kEntries; ++e) {
        const auto it = listed.find(0x10000u | e);
        // A `dropped` of -1 equals no entry index, so such a case requires a record for every
        // entry.
        if (e == c.dropped) {
          EXPECT_EQ(it, listed.end());
        } else if (it == listed.end()) {
          ADD_FAILURE() << "no record for entry " << e;
        } else {
          EXPECT_EQ(it->second, c.listed) << "entry " << e;
        }
        // Stops at the first bad entry instead of reporting up to 1600 of them.
        if (HasFailure()) return;
      }
    }
  }
}

}  // namespace
}  // namespace korvane
