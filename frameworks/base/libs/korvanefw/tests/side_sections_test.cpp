/*
 * Checks the builders that turn loaded table chunks into byte sections: overlayables, feature
 * flags, staged aliases, dynamic packages and names grouped by target. The tests mostly describe a
 * table with TableBuilder, pass it through Load, run a builder and read the raw bytes back with
 * U32 and Str, so they pin the exact layout. A builder with nothing to store succeeds with empty
 * output; one that meets a value too large for its field fails with a warning.
 */
#include "side_sections.h"

#include <gtest/gtest.h>
#include <string.h>

#include <functional>

#include "korvanefw_testing/table_builder.h"

namespace korvane {
namespace {

using restest::MemoryBndAssets;
using restest::PackageBuilder;
using restest::TableBuilder;

constexpr uint8_t kPkg = 0x7f;

// chunks holds raw pointers to packages that assets keeps alive, so a Loaded has to outlive every
// use of its chunks.
struct Loaded {
  std::shared_ptr<BndAssets> assets;
  std::vector<const LoadedPackage*> chunks;
};

Loaded Load(const TableBuilder& table, FeatureFlagResolver resolver = {}) {
  Loaded l;
  l.assets = MemoryBndAssets({{"resources.rtbl", table.Build()}}, std::move(resolver));
  l.assets->ResolveFlags();
  EXPECT_NE(l.assets->GetLoadedRtbl(), nullptr);
  for (const auto& p : l.assets->GetLoadedRtbl()->GetPackages()) l.chunks.push_back(p.get());
  return l;
}

// Copies through memcpy because `at` need not be aligned for a uint32_t. The caller keeps at + 4
// within b.
uint32_t U32(const std::vector<uint8_t>& b, size_t at) {
  uint32_t v;
  memcpy(&v, b.data() + at, 4);
  return v;
}
std::string Str(const std::vector<uint8_t>& b, size_t at) {
  return std::string(reinterpret_cast<const char*>(b.data() + at));
}

TEST(SideSectionsTest, AbsentWhenThePackageHasNone) {
  TableBuilder table;
  table.AddPackage(kPkg, "p");
  Loaded l = Load(table);
  // The leftover byte makes the first empty check prove that the builder clears old output instead
  // of appending to it.
  std::vector<uint8_t> out{1};
  std::string warning;
  const uint32_t keys[] = {0x10000};
  EXPECT_TRUE(BuildOverlayableSection(l.chunks, kPkg, keys, &out, &warning));
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(BuildFlagBlock(*l.assets, &out, &warning));
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(BuildStagedAliases(l.chunks, &out, &warning));
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(BuildByNameMap(l.chunks, &out, &warning));
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(BuildDynamicPackageMap(l.chunks, &out, &warning));
  EXPECT_TRUE(out.empty());
}

TEST(SideSectionsTest, OverlayablePairsPoliciesAndRuns) {
  TableBuilder table;
  const uint32_t a = 0x7f010000, b = 0x7f010001, c = 0x7f010002, d = 0x7f020000;
  table.AddPackage(kPkg, "p").AddOverlayable("Theme", "actor", {{1, {a, b}}, {2, {d}}});
  // The same declaration in a second chunk is listed once; `a` keeps the
  // first chunk's policy.
  table.AddPackage(kPkg, "p").AddOverlayable("Theme", "actor", {{1, {c}}, {4, {a}}});
  Loaded l = Load(table);
  // Keys leave out the package byte: 0x7f010000 is looked up as 0x10000. The key 0x10005 belongs
  // to no overlayable, so position 3 separates positions 0 to 2 from 4.
  const uint32_t keys[] = {0x10000, 0x10001, 0x10002, 0x10005, 0x20000};
  std::vector<uint8_t> out;
  std::string warning;
  ASSERT_TRUE(BuildOverlayableSection(l.chunks, kPkg, keys, &out, &warning));
  EXPECT_EQ(U32(out, 0), 1u);  // pairs
  EXPECT_EQ(U32(out, 4), 2u);  // policies {1, 0}, {2, 0}
  EXPECT_EQ(U32(out, 8), 2u);  // runs {0, 3, 0}, {4, 1, 1}
  EXPECT_EQ(Str(out, U32(out, 12)), "Theme");
  EXPECT_EQ(Str(out, U32(out, 16)), "actor");
  EXPECT_EQ(U32(out, 20), 1u);
  EXPECT_EQ(U32(out, 28), 2u);
  // Twelve header bytes, then one pair and two policies of 8 bytes each: 12 + 8 * 3 = 36. Two
  // 4-byte runs end at 44, where the first string starts.
  const size_t runs = 12 + 8 * (1 + 2);
  // A run is a 16-bit first key position, an 8-bit length and an 8-bit policy index. a, b and c
  // share policy 0 as {0, 3, 0} although c comes from the second chunk; d at position 4 gives {4,
  // 1, 1}.
  EXPECT_EQ(std::vector<uint8_t>(out.begin() + runs, out.begin() + runs + 8),
            (std::vector<uint8_t>{0, 0, 3, 0, 4, 0, 1, 1}));
  EXPECT_EQ(U32(out, 12), runs + 8);
}

TEST(SideSectionsTest, OverlayableLimits) {
  TableBuilder table;
  std::vector<PackageBuilder::Policy> policies;
  std::vector<uint32_t> keys;
  for (uint32_t i = 0; i < 256; ++i) {
    // Each entry gets a policy value of its own, so no policies merge and the number of keys sets
    // the highest policy index.
    policies.push_back({i + 1, {0x7f010000 + i}});
    keys.push_back(0x10000 + i);
  }
  table.AddPackage(kPkg, "p").AddOverlayable("o", "a", policies);
  Loaded l = Load(table);
  std::vector<uint8_t> out;
  std::string warning;
  // The first 255 keys use policy indices 0 to 254. Adding the last key needs index 255, which is
  // refused although it would fit in a byte.
  EXPECT_TRUE(BuildOverlayableSection(l.chunks, kPkg, std::span(keys).first(255), &out, &warning));
  EXPECT_FALSE(BuildOverlayableSection(l.chunks, kPkg, keys, &out, &warning));
  EXPECT_EQ(warning, "Skipping resource cache: overlayable policy index 255 exceeds 8-bit limit");
  std::vector<uint32_t> many(0x10000, 0x10000);
  EXPECT_FALSE(BuildOverlayableSection(l.chunks, kPkg, many, &out, &warning));
  EXPECT_EQ(warning,
            "Skipping resource cache: 65536 cached entries exceed overlayable 16-bit index limit");
}

TEST(SideSectionsTest, FlagBlockIsSortedWithStatusTwoWhenUnresolved) {
  TableBuilder table;
  table.AddFlag(2, "b").AddFlag(7, "c");
  table.AddPackage(kPkg, "p");
  Loaded l = Load(table, [](auto& flags) { flags.at(7).status = FeatureFlagStatus::Disabled; });
  std::vector<uint8_t> out;
  std::string warning;
  EXPECT_TRUE(BuildFlagBlock(*l.assets, &out, &warning));
  // A count is followed by 12-byte records of flag number, status and name offset, so the first
  // record starts at 4 and the second at 16.
  EXPECT_EQ(U32(out, 0), 2u);
  EXPECT_EQ(U32(out, 4), 2u);
  EXPECT_EQ(U32(out, 8), 4u);  // handed to the resolver unresolved, left so
  EXPECT_EQ(Str(out, U32(out, 12)), "b");
  EXPECT_EQ(U32(out, 16), 7u);
  EXPECT_EQ(U32(out, 20), 1u);
  EXPECT_EQ(Str(out, U32(out, 24)), "c");

  Loaded none = Load(table);  // no resolver: no statuses
  EXPECT_TRUE(BuildFlagBlock(*none.assets, &out, &warning));
  EXPECT_EQ(U32(out, 8), 2u);
  EXPECT_EQ(U32(out, 20), 2u);
}

TEST(SideSectionsTest, StagedAliasesAndDynamicReferences) {
  TableBuilder table;
  table.AddPackage(kPkg, "p").AddStagedAlias(0x7f050002, 0x01000002).AddDynamicRef("lib.b", 3);
  table.AddPackage(kPkg, "p").AddStagedAlias(0x7f050001, 0x01000001).AddDynamicRef("lib.a", 2);
  Loaded l = Load(table);
  std::vector<uint8_t> out;
  std::string warning;
  EXPECT_TRUE(BuildStagedAliases(l.chunks, &out, &warning));
  // A 4-byte count and two 8-byte pairs. The pair from the second chunk comes first because
  // aliases are sorted across chunks by their first id.
  EXPECT_EQ(out.size(), 4u + 16);
  EXPECT_EQ(U32(out, 4), 0x7f050001u);
  EXPECT_EQ(U32(out, 12), 0x7f050002u);
  EXPECT_TRUE(BuildDynamicPackageMap(l.chunks, &out, &warning));
  EXPECT_EQ(U32(out, 0), 2u);
  EXPECT_EQ(U32(out, 4), 3u);  // chunk order kept
  EXPECT_EQ(Str(out, U32(out, 8)), "lib.b");
  EXPECT_EQ(Str(out, U32(out, 16)), "lib.a");
}

TEST(SideSectionsTest, ByNameMapMergesSortsAndPointsIntoItsStringArea) {
  TableBuilder table;
  table.AddPackage(kPkg, "p")
      .AddByNameTarget("t.b", {{9, "nine"}, {3, "three"}})
      .AddByNameTarget("t", {{1, "one"}});
  table.AddPackage(kPkg, "p").AddByNameTarget("t.b", {{5, "five"}});
  Loaded l = Load(table);
  std::vector<uint8_t> out;
  std::string warning;
  ASSERT_TRUE(BuildByNameMap(l.chunks, &out, &warning));
  EXPECT_EQ(U32(out, 0), out.size());
  // Entry count in the high half, target count in the low half: the two t.b declarations merge,
  // leaving 2 targets with 1 + 3 entries.
  EXPECT_EQ(U32(out, 4), 4u << 16 | 2u);
  const size_t strings = 8 + 2 * 8 + 4 * 8;
  // A name reference keeps the length in its top 12 bits and the offset within the string area in
  // the low 20, which is where the 4095-byte and 1 MiB limits tested below come from.
  auto name = [&](uint32_t ref) {
    const std::string s = Str(out, strings + (ref & 0xFFFFF));
    EXPECT_EQ(s.size(), ref >> 20);
    return s;
  };
  EXPECT_EQ(name(U32(out, 8)), "t");  // the prefix first
  EXPECT_EQ(U32(out, 12), 0u << 0 | 1u << 16);
  EXPECT_EQ(name(U32(out, 16)), "t.b");
  // Low half first entry, high half entry count: t.b starts after the single entry of t and owns
  // the next three.
  EXPECT_EQ(U32(out, 20), 1u | 3u << 16);
  const size_t entries = 24;
  EXPECT_EQ(U32(out, entries), 1u);
  std::vector<uint32_t> values;
  std::vector<std::string> names;
  for (size_t i = 1; i < 4; ++i) {
    values.push_back(U32(out, entries + 8 * i));
    names.push_back(name(U32(out, entries + 8 * i + 4)));
  }
  EXPECT_EQ(values, (std::vector<uint32_t>{3, 5, 9}));
  EXPECT_EQ(names, (std::vector<std::string>{"three", "five", "nine"}));
}

TEST(SideSectionsTest, ByNameLimits) {
  struct Case {
    const char* what;
    std::function<void(PackageBuilder&)> fill;
    const char* warning;  // null: accepted
  };
  const std::string name4095(4095, 'n'), name4096(4096, 'n');
  const std::vector<Case> cases = {
      {"target name of 4095 bytes", [&](PackageBuilder& p) { p.AddByNameTarget(name4095, {{1, "e"}}); },
       nullptr},
      {"target name of 4096 bytes", [&](PackageBuilder& p) { p.AddByNameTarget(name4096, {{1, "e"}}); },
       "Skipping resource cache: ByNameMap target package '"},
      {"entry name of 4096 bytes", [&](PackageBuilder& p) { p.AddByNameTarget("t", {{1, name4096}}); },
       "Skipping resource cache: ByNameMap entry '"},
      {"65535 entries",
       [](PackageBuilder& p) {
         p.AddByNameTarget("t", std::vector<PackageBuilder::ByNameEntry>(0xFFFF, {1, "e"}));
       },
       nullptr},
      {"65536 entries",
       [](PackageBuilder& p) {
         p.AddByNameTarget("t", std::vector<PackageBuilder::ByNameEntry>(0x10000, {1, "e"}));
       },
       "Skipping resource cache: ByNameMap total entries 65536 exceeds 16-bit limit"},
      {"65536 targets",
       [](PackageBuilder& p) {
         for (uint32_t i = 0; i < 0x10000; ++i) p.AddByNameTarget(std::to_string(i), {});
       },
       "Skipping resource cache: ByNameMap target count 65536 exceeds 16-bit limit"},
      {"a string area of 1 MiB",
       [&](PackageBuilder& p) {
         // Each name is a number and 4090 letters, at most 4093 bytes, so none is too long alone.
         // Together the 300 names exceed 1,048,576 bytes, and the leading number keeps them
         // distinct.
         for (uint32_t i = 0; i < 300; ++i) p.AddByNameTarget(std::to_string(i) + name4095.substr(5), {});
       },
       "Skipping resource cache: ByNameMap target package '"},
  };
  for (const Case& c : cases) {
    TableBuilder table;
    c.fill(table.AddPackage(kPkg, "p"));
    Loaded l = Load(table);
    std::vector<uint8_t> out;
    std::string warning;
    EXPECT_EQ(BuildByNameMap(l.chunks, &out, &warning), c.warning == nullptr) << c.what;
    if (c.warning) {
      EXPECT_EQ(warning.rfind(c.warning, 0), 0u) << c.what << ": " << warning;
    }
  }
}

// Sections hold 32-bit offsets and counts, all below the section's size:
// a section beyond 32-bit reach skips the chunk instead of being truncated.
TEST(SideSectionsTest, ASectionBeyondThirtyTwoBitOffsetsSkipsTheChunk) {
  struct Case {
    uint64_t size;
    bool fits;
  };
  const Case cases[] = {{0, true}, {0xFFFFFFFFull, true}, {0x100000000ull, false}};
  for (const Case& c : cases) {
    if (c.size > SIZE_MAX) continue;  // a 32-bit host cannot even hold it
    std::string warning;
    EXPECT_EQ(SectionFitsOffsets(static_cast<size_t>(c.size), "feature-flag", &warning), c.fits)
        << c.size;
    EXPECT_EQ(warning.empty(), c.fits);
  }
  // The builders apply it to what they wrote: with the limit one byte short
  // of a real flag block, the block is refused with its warning.
  TableBuilder table;
  table.AddFlag(2, "b");
  table.AddPackage(kPkg, "p");
  Loaded l = Load(table);
  std::vector<uint8_t> out;
  std::string warning;
  ASSERT_TRUE(BuildFlagBlock(*l.assets, &out, &warning));
  // The block is a 4-byte count, a 12-byte record and "b" with its zero byte, 18 in all, so a
  // limit of 17 refuses it.
  EXPECT_FALSE(SectionFitsOffsets(out.size(), "feature-flag", &warning, out.size() - 1));
  EXPECT_EQ(warning, "Skipping resource cache: feature-flag section size 18 exceeds 32-bit "
                     "offset limit");
}

}  // namespace
}  // namespace korvane
