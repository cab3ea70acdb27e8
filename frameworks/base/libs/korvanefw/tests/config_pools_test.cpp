/*
 * Exercises the pools that store each distinct piece of data once and hand back an index or packed
 * reference to it: byte runs, configurations, configuration sets and overflow blocks. Adding equal
 * content again must return the first result without growing the pool. The limits follow from the
 * widths of those references. Going past one trips capacity_exceeded, and the value returned then
 * can look like a valid one, so the flag has to be read as well.
 */
#include "config_pools.h"

#include <gtest/gtest.h>

#include "korvanefw_testing/table_builder.h"

namespace korvane {
namespace {

using restest::DefaultConfig;
using restest::DensityConfig;
using restest::LocaleConfig;

// Opens the pool up for testing: set_generation becomes public so that a wrap can be reached
// without billions of clears, and Commit takes the run as a string.
class TestPool : public DeduplicatedPool<uint8_t> {
 public:
  TestPool() : DeduplicatedPool(64, 8) {}
  using DeduplicatedPool::set_generation;
  uint32_t Commit(const std::string& bytes, uint32_t value) {
    return CommitOrRollback(
        {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}, value);
  }
};

TEST(DeduplicatedPoolTest, EqualRunsAreStoredOnceAndRunsArePaddedToWords) {
  TestPool pool;
  EXPECT_EQ(pool.Commit("abcde", 0), 0u);
  EXPECT_EQ(pool.size(), 8u);  // padded
  EXPECT_EQ(pool.Commit("xy", 8), 8u);
  EXPECT_EQ(pool.size(), 12u);
  EXPECT_EQ(pool.Commit("abcde", 99), 0u);  // the first run's value
  EXPECT_EQ(pool.size(), 12u);
  EXPECT_EQ(pool.Commit("abcd", 12), 12u);  // a prefix is another run
  EXPECT_EQ(pool.runs(), 3u);
}

TEST(DeduplicatedPoolTest, RehashKeepsEveryRunFindable) {
  TestPool pool;
  for (uint32_t i = 0; i < 1000; ++i) pool.Commit("run" + std::to_string(i), i);
  // 1000u / 7 * 10 is 1420, so at most about seven buckets in ten are in use.
  EXPECT_GE(pool.bucket_count(), 1000u / 7 * 10);
  const size_t size = pool.size();
  // A run lost in a rehash would be stored anew and return 5000.
  for (uint32_t i = 0; i < 1000; ++i) EXPECT_EQ(pool.Commit("run" + std::to_string(i), 5000), i);
  EXPECT_EQ(pool.size(), size);
}

TEST(DeduplicatedPoolTest, ClearingForgetsRunsAndAWrappedGenerationZeroesTheTable) {
  TestPool pool;
  pool.Commit("old", 7);
  pool.Clear();
  EXPECT_EQ(pool.size(), 0u);
  EXPECT_EQ(pool.generation(), 2u);
  EXPECT_EQ(pool.Commit("old", 0), 0u);  // not found: a new run

  // Both wraps lead to generation 1, not 0, so a bucket left from the first round would count as
  // current and return 3. The expected 0 shows that it was wiped.
  pool.set_generation(0xFFFFFFFF);
  pool.Clear();
  pool.Commit("stale", 3);  // generation 1 again, as at the very start
  pool.set_generation(0xFFFFFFFF);
  pool.Clear();
  EXPECT_EQ(pool.generation(), 1u);
  EXPECT_EQ(pool.Commit("stale", 0), 0u);  // the old bucket did not survive the wrap
  EXPECT_EQ(pool.runs(), 1u);
}

TEST(ConfigPoolsTest, ConfigurationsAreRegisteredOnce) {
  ConfigPools pools;
  EXPECT_EQ(pools.GetOrAddConfig(DefaultConfig()), 0);
  EXPECT_EQ(pools.GetOrAddConfig(LocaleConfig("fr")), 1);
  EXPECT_EQ(pools.GetOrAddConfig(DefaultConfig()), 0);
  EXPECT_EQ(pools.configs().size(), 2u);
  const ResTable_config fr = LocaleConfig("fr");
  EXPECT_EQ(memcmp(&pools.configs()[1], &fr, 64), 0);
}

TEST(ConfigPoolsTest, The65536thConfigurationExceedsCapacity) {
  ConfigPools pools;
  for (uint32_t i = 0; i < 0xFFFF; ++i) {
    ResTable_config c = DensityConfig(static_cast<uint16_t>(i));
    // Keeps density 0 from being equal to the default configuration, which has to be the 65536th
    // distinct one below.
    c.mcc = 1;
    ASSERT_EQ(pools.GetOrAddConfig(c), i);
  }
  EXPECT_FALSE(pools.capacity_exceeded());
  EXPECT_EQ(pools.GetOrAddConfig(DefaultConfig()), 0);
  EXPECT_TRUE(pools.capacity_exceeded());
}

TEST(ConfigPoolsTest, SetReferencesAndLayout) {
  ConfigPools pools;
  const uint16_t two[] = {0, 3};
  const uint16_t slots[] = {0, 1};
  EXPECT_EQ(pools.AddConfigSet(0x4, two, slots, /*sequential=*/false), 0u);
  // 1 + 2 + 2 + 2 elements, padded to 8: the next set starts at element 8.
  EXPECT_EQ(pools.config_sets().data(),
            (std::vector<uint16_t>{2, 0x4, 0, 0, 3, 0, 1, 0}));
  // The start counts pairs of elements and sits above a 14-bit ordinal: element 8 gives 4, and
  // this is set number 1. Being sequential, it stores no slots.
  EXPECT_EQ(pools.AddConfigSet(0x10000, two, slots, true), (8u / 2) << 14 | 1);
  EXPECT_EQ(pools.AddConfigSet(0x10000, two, slots, true), (8u / 2) << 14 | 1);  // shared
  EXPECT_EQ(pools.config_sets().runs(), 2u);
  EXPECT_EQ(pools.config_sets().size(), 8u + 6u);  // 1 + 2 + 2 elements, padded to 6
}

TEST(ConfigPoolsTest, SetLimits) {
  ConfigPools pools;
  std::vector<uint16_t> many(0x8000, 1);
  EXPECT_EQ(pools.AddConfigSet(0, many, {}, true), 0u);
  EXPECT_TRUE(pools.capacity_exceeded());

  ConfigPools ordinals;
  // Ordinals 0 to 0x3FFF fill the 14 bits. The sets take 4 elements each, 0x10000 in all, which
  // stays well below the limit on starts, so only the ordinal can trip.
  for (uint16_t i = 0; i <= 0x3FFF; ++i) {
    const uint16_t one[] = {i};
    ordinals.AddConfigSet(0, one, {}, true);
  }
  EXPECT_FALSE(ordinals.capacity_exceeded());
  const uint16_t last[] = {0x4000};
  ordinals.AddConfigSet(0, last, {}, true);
  EXPECT_TRUE(ordinals.capacity_exceeded());
}

// References address sets by a start below element 0x80000 and blocks by an
// offset / 4 of at most 0xFFFFF: the first one beyond trips the limit.
TEST(ConfigPoolsTest, PoolOffsetLimits) {
  ConfigPools sets;
  std::vector<uint16_t> configs(0x7FFD);  // 3 + 0x7FFD elements: 0x8000 per set
  for (uint16_t i = 0; i < 16; ++i) {
    configs[0] = i;  // distinct sets
    sets.AddConfigSet(0, configs, {}, true);
  }
  EXPECT_EQ(sets.config_sets().size(), 0x80000u);
  EXPECT_FALSE(sets.capacity_exceeded());
  // The 17th set would start at element 0x80000, which is pair 0x40000 and needs a 19th bit where
  // the reference has 18.
  configs[0] = 16;
  sets.AddConfigSet(0, configs, {}, true);
  EXPECT_TRUE(sets.capacity_exceeded());

  ConfigPools blocks;
  std::vector<uint32_t> values(0xFFFF, 0x1000000);  // mode 2: 4 + 4 * 0xFFFF bytes
  uint32_t last = 0;
  // Each block takes 0x40000 bytes, or 0x10000 words, so block 16 starts at word 0x100000, one
  // past the limit.
  for (uint32_t reference = 0; reference < 17; ++reference) {  // distinct blocks
    last = blocks.AddOverflowBlock(reference, values, {}).first;
    EXPECT_EQ(blocks.capacity_exceeded(), last > 0xFFFFF) << reference;
  }
  EXPECT_EQ(last, 0x100000u);
}

TEST(ConfigPoolsTest, OverflowModesAndSizes) {
  struct Case {
    std::vector<uint32_t> values;
    std::vector<uint8_t> types;
    OverflowEncodingMode mode;
    size_t padded_size;
  };
  // The largest value picks the width unless types are given. A block opens with the 4-byte
  // reference: two 3-byte values bring it to 10 bytes, padded to 12; two type bytes and two words
  // bring it to 14, padded to 16.
  for (const Case& c : std::vector<Case>{
           {{}, {}, OverflowEncodingMode::kU16, 4},
           {{0x12, 0xFFFF}, {}, OverflowEncodingMode::kU16, 8},
           {{0x12, 0x10000}, {}, OverflowEncodingMode::kU24, 12},
           {{0x1000000}, {}, OverflowEncodingMode::kU32, 8},
           {{7, 0x1000000}, {0x10, 0x03}, OverflowEncodingMode::kU32WithTypes, 16},
       }) {
    ConfigPools pools;
    auto [offset, mode] = pools.AddOverflowBlock(0xABCD, c.values, c.types);
    EXPECT_EQ(offset, 0u);
    EXPECT_EQ(mode, c.mode);
    EXPECT_EQ(pools.overflow().size(), c.padded_size);
  }
  ConfigPools pools;
  const uint32_t v[] = {0x12, 0x10000};
  pools.AddOverflowBlock(0x8001, v, {});
  // The reference 0x8001 comes first, then 0x12 and 0x10000 in three bytes each, low byte first,
  // then two bytes of padding.
  EXPECT_EQ(pools.overflow().data(), (std::vector<uint8_t>{0x01, 0x80, 0, 0, 0x12, 0, 0, 0, 0,
                                                           0x01, 0, 0}));
  EXPECT_EQ(pools.AddOverflowBlock(0x8001, v, {}).first, 0u);  // shared
  EXPECT_EQ(pools.AddOverflowBlock(0x8002, v, {}).first, 12u / 4);
}

TEST(ConfigPoolsTest, ResetEmptiesEverything) {
  ConfigPools pools;
  pools.GetOrAddConfig(LocaleConfig("de"));
  const uint16_t one[] = {0};
  pools.AddConfigSet(0, one, {}, true);
  pools.AddOverflowBlock(0, {}, {});
  pools.Reset();
  EXPECT_TRUE(pools.configs().empty());
  EXPECT_EQ(pools.config_sets().size(), 0u);
  EXPECT_EQ(pools.overflow().size(), 0u);
  EXPECT_EQ(pools.GetOrAddConfig(DefaultConfig()), 0);
  // A result of 0 means that both the start and the ordinal began again.
  EXPECT_EQ(pools.AddConfigSet(0, one, {}, true), 0u);
}

}  // namespace
}  // namespace korvane
