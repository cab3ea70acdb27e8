/*
 * Pins the bytes and bit fields that BuildTypeBounds writes for dense types, missing types, lists
 * and bitmaps. Keys makes the keys of one type; tests with several types join them in ascending
 * order before building, then check the records and the key pool. The last test measures how large
 * the pool can grow.
 */
#include "type_bounds.h"

#include <gtest/gtest.h>
#include <string.h>

namespace korvane {
namespace {

// Indices must be ascending and below 0x10000, because a larger one would spill into the type
// bits.
std::vector<uint32_t> Keys(uint32_t type, std::vector<uint32_t> entries) {
  for (uint32_t& e : entries) e |= type << 16;
  return entries;
}

TEST(TypeBoundsTest, DenseTypesTakeNoKeyPoolAndGapsGetTheDefaultRecord) {
  std::vector<uint32_t> keys = Keys(2, {0, 1, 2});
  const auto more = Keys(4, {0, 1});
  keys.insert(keys.end(), more.begin(), more.end());
  std::vector<CachedTypeBounds> bounds;
  std::vector<uint8_t> pool;
  ASSERT_TRUE(BuildTypeBounds(keys, &bounds, &pool));
  ASSERT_EQ(bounds.size(), 4u);
  EXPECT_TRUE(pool.empty());
  const uint8_t kDefault[] = {0xFF, 0xFF, 0xFF, 0x00, 0x00, 0xC0, 0xFF, 0xFF};
  EXPECT_EQ(memcmp(&bounds[0], kDefault, 8), 0);
  EXPECT_EQ(memcmp(&bounds[2], kDefault, 8), 0);
  EXPECT_EQ(bounds[1].word0, 0u);
  EXPECT_EQ(bounds[1].word1, 2u << 16);
  // Type 4 starts at record 3, after the three records of type 2.
  EXPECT_EQ(bounds[3].word0, 3u);
  EXPECT_EQ(bounds[3].word1, 1u << 16);
}

TEST(TypeBoundsTest, FarApartEntriesTakeAList) {
  std::vector<CachedTypeBounds> bounds;
  std::vector<uint8_t> pool;
  // Index 1000 needs 1000 / 64 + 1 = 16 words, a 160-byte bitmap, against 2 + 2 * 2 = 6 bytes for
  // the list.
  ASSERT_TRUE(BuildTypeBounds(Keys(1, {0, 1000}), &bounds, &pool));
  EXPECT_EQ(pool, (std::vector<uint8_t>{2, 0, 0, 0, 0xE8, 0x03}));  // 6 bytes, not 160
  EXPECT_EQ(bounds[0].word0, 0u);
  EXPECT_EQ(bounds[0].word1, 1000u << 16 | 1u << 15);
}

TEST(TypeBoundsTest, OneMissingEntryOfSixtyFourTakesAOneWordBitmap) {
  std::vector<uint32_t> entries;
  for (uint32_t e = 0; e < 64; ++e) {
    if (e != 5) entries.push_back(e);
  }
  std::vector<CachedTypeBounds> bounds;
  std::vector<uint8_t> pool;
  ASSERT_TRUE(BuildTypeBounds(Keys(1, entries), &bounds, &pool));
  // A list of the 63 indices would take 128 bytes.
  ASSERT_EQ(pool.size(), 8u);  // no counts
  uint64_t word;
  memcpy(&word, pool.data(), 8);
  EXPECT_EQ(word, ~(uint64_t{1} << 5));
  EXPECT_EQ(bounds[0].word1, 63u << 16 | 1u << 14);
}

TEST(TypeBoundsTest, BitmapsCarryRunningCountsAndOffsetsSplitAcrossBothWords) {
  // Type 1: a list at offset 0 (6 bytes). Type 2: every other index of 0 to
  // 199, a 4-word bitmap (40 bytes) at offset 8.
  std::vector<uint32_t> keys = Keys(1, {0, 1000});
  std::vector<uint32_t> even;
  for (uint32_t e = 0; e < 200; e += 2) even.push_back(e);
  even.push_back(255);
  const auto type2 = Keys(2, even);
  keys.insert(keys.end(), type2.begin(), type2.end());
  std::vector<CachedTypeBounds> bounds;
  std::vector<uint8_t> pool;
  ASSERT_TRUE(BuildTypeBounds(keys, &bounds, &pool));
  // The 6-byte list is padded to offset 8, and the bitmap takes 4 * 8 bytes of words plus 4 * 2 of
  // counts.
  ASSERT_EQ(pool.size(), 8u + 40);
  EXPECT_EQ(bounds[1].word0, 2u | (8u / 2) << 24);
  EXPECT_EQ(bounds[1].word1, 255u << 16 | 1u << 14);
  uint16_t counts[4];
  memcpy(counts, pool.data() + 8 + 32, 8);
  // 100 even indices and 255 make 101; each of the first three words holds 32 of them, leaving 5
  // in the last.
  EXPECT_EQ(counts[0], 101);  // all present
  EXPECT_EQ(counts[1], 32);   // words 0
  EXPECT_EQ(counts[2], 64);   // words 0-1
  EXPECT_EQ(counts[3], 96);   // words 0-2
}

TEST(TypeBoundsTest, TheLargestKeyPoolStaysBelowItsLimit) {
  // A type's index never exceeds its bitmap (10 bytes per 64 indices, 10 KiB
  // for a full type): 255 types of every other index make the largest pool.
  std::vector<uint32_t> keys;
  for (uint32_t type = 1; type <= 255; ++type) {
    for (uint32_t e = 0; e < 0x10000; e += 2) keys.push_back(type << 16 | e);
  }
  std::vector<CachedTypeBounds> bounds;
  std::vector<uint8_t> pool;
  EXPECT_TRUE(BuildTypeBounds(keys, &bounds, &pool));
  // The highest index 65534 takes 1024 words, so each type adds 10240 bytes and the pool reaches
  // 2,611,200, below 8,388,608.
  EXPECT_EQ(pool.size(), 255u * 10240);
  EXPECT_LT(pool.size(), kKeyPoolLimit);
}

}  // namespace
}  // namespace korvane
