/*
 * Covers three steps in turning entry records into output tables: packing a record into two words,
 * writing the key index, and describing string pools by their offset from the table data. Reserved
 * values and field widths decide most of the cases: 0xFFFF stands for no key or no pool, and a
 * quantity that does not fit is refused or makes the table wider instead of being cut off.
 */
#include "entry_records.h"

#include <gtest/gtest.h>
#include <string.h>

#include "korvanefw_testing/table_builder.h"

namespace korvane {
namespace {

TEST(EntryRecordsTest, PackedBits) {
  struct Case {
    const char* what;
    EntryRecord record;
    PayloadEntry packed;
  };
  const uint32_t weak = uint32_t{ResTable_entry::FLAG_WEAK} << 11;
  const uint32_t bag = uint32_t{ResTable_entry::FLAG_COMPLEX} << 11;
  // In the record, entry flags sit 11 bits higher than in the entry; packed, weak comes out at bit
  // 9 and complex at bit 5. Of 0x60000004 only bits 30 and 29 count, arriving as bits 7 and 8. The
  // configuration or overflow index moves up by 12, so 0xFFFFF just fills the word.
  for (const Case& c : std::vector<Case>{
           {"single string", {0x10002, 7, 0, 5, 0, 0x03}, {7, 0x03 | 5u << 12}},
           {"spec bits 30 and 29", {0x10002, 7, 0x60000004, 5, 0, 0x03},
            {7, 0x03 | 1u << 7 | 1u << 8 | 5u << 12}},
           {"weak", {0x10002, 7, 0, 0, 0, 0x10 | weak}, {7, 0x10 | 1u << 9}},
           {"multi in mode 3", {0x10002, 7, 0, 0xFFFFF, 0, 0x10 | kRecordMulti | 3u << 9},
            {7, 0x10 | 1u << 6 | 3u << 10 | 0xFFFFFu << 12}},
           {"inline attribute with a localization item",
            {0x10002, 0x10, 0, 2, 0, 0x10 | bag | 1u << 18 | 1u << 17},
            {0x10, 0x10 | 1u << 5 | 3u << 10 | 2u << 12}},
       }) {
    const PayloadEntry p = PackEntryRecord(c.record);
    EXPECT_EQ(p.word0, c.packed.word0) << c.what;
    EXPECT_EQ(p.word1, c.packed.word1) << c.what;
  }
}

TEST(EntryRecordsTest, KeyIndexWidth) {
  auto record = [](uint32_t key_string) { return EntryRecord{0, 0, 0, 0, key_string, 0}; };
  // 0xFFFFFFFF means no key and is written as 0xFFFF in a narrow table, so 0xFFFE is the largest
  // real index there and a real 0xFFFF asks for the wide one.
  const EntryRecord narrow[] = {record(0), record(0xFFFE), record(0xFFFFFFFF)};
  EXPECT_FALSE(KeyIndexIsWide(narrow));
  std::vector<uint8_t> out;
  AppendKeyIndexTable(narrow, false, &out);
  EXPECT_EQ(out, (std::vector<uint8_t>{0, 0, 0xFE, 0xFF, 0xFF, 0xFF}));
  const EntryRecord wide[] = {record(1), record(0xFFFF)};
  EXPECT_TRUE(KeyIndexIsWide(wide));
  out.clear();
  AppendKeyIndexTable(wide, true, &out);
  EXPECT_EQ(out, (std::vector<uint8_t>{1, 0, 0, 0, 0xFF, 0xFF, 0, 0}));
}

TEST(EntryRecordsTest, StringPoolDescriptorsPointIntoTheTable) {
  restest::TableBuilder table;
  table.String("x");
  auto assets = restest::MemoryBndAssets({{"resources.rtbl", table.Build()}});
  assets->EnsureFullBndLoaded();
  // The pool was loaded from this same buffer, so its distance from here is its offset within the
  // table.
  const void* base = assets->GetOrOpenResourcesAsset()->getBuffer(true);
  StringPoolDescriptors d;
  bool capacity = false;
  EXPECT_EQ(d.Add(nullptr, base, &capacity), 0xFFFF);
  ResStringPool empty;
  EXPECT_EQ(d.Add(&empty, base, &capacity), 0xFFFF);
  EXPECT_TRUE(d.descriptors().empty());
  const ResStringPool* pool = assets->GetLoadedRtbl()->GetStringPool();
  EXPECT_EQ(d.Add(pool, base, &capacity), 0);
  const ExtendedReference& r = d.descriptors()[0];
  EXPECT_EQ(r.kind, 3u);
  EXPECT_EQ(r.offset, 12u);  // after the table header
  EXPECT_EQ(r.size, pool->bytes());
  EXPECT_EQ(r.size_again, pool->bytes());
  EXPECT_FALSE(capacity);

  // Indices are 16-bit with 0xFFFF meaning none: the 65536th is refused.
  while (d.descriptors().size() < 0xFFFF) d.Add(pool, base, &capacity);
  EXPECT_FALSE(capacity);
  // Adding the same pool again is not deduplicated, which is what lets the loop above reach its
  // end.
  EXPECT_EQ(d.Add(pool, base, &capacity), 0xFFFF);
  EXPECT_TRUE(capacity);
  EXPECT_EQ(d.descriptors().size(), 0xFFFFu);
}

// A pool the descriptor's 32-bit offset cannot reach from the table data is
// refused and trips the capacity limit, rather than wrapping into an offset
// that names other bytes.
TEST(EntryRecordsTest, StringPoolDescriptorsOutOfThirtyTwoBitReachAreRefused) {
  restest::TableBuilder table;
  table.String("x");
  auto assets = restest::MemoryBndAssets({{"resources.rtbl", table.Build()}});
  assets->EnsureFullBndLoaded();
  const ResStringPool* pool = assets->GetLoadedRtbl()->GetStringPool();
  const auto data = reinterpret_cast<uintptr_t>(pool->data());
  struct Case {
    const char* name;
    uintptr_t base;
    bool accepted;
  };
  std::vector<Case> cases = {{"the pool's own start", data, true},
                             {"a base after the pool", data + 4, false}};
  // True only for addresses of 2^33 and more, which keeps the subtractions below from wrapping; a
  // 32-bit process skips both cases.
  if (!FitsU32(uint64_t{data} >> 1)) {  // room for a base 4 GiB below
    cases.push_back({"4 GiB before the pool", static_cast<uintptr_t>(data - 0x100000000ull), false});
    // The distance 0xFFFFFFFF is the largest 32-bit offset, and the 0x100000000 above is the first
    // beyond it.
    cases.push_back({"just under 4 GiB before it", static_cast<uintptr_t>(data - 0xFFFFFFFFull), true});
  }
  for (const Case& c : cases) {
    StringPoolDescriptors d;
    bool capacity = false;
    // Some of these bases point at nothing of ours, so Add may do arithmetic on them but must not
    // read through them.
    const uint16_t index = d.Add(pool, reinterpret_cast<const void*>(c.base), &capacity);
    EXPECT_EQ(index, c.accepted ? 0 : 0xFFFF) << c.name;
    EXPECT_EQ(capacity, !c.accepted) << c.name;
    EXPECT_EQ(d.descriptors().size(), c.accepted ? 1u : 0u) << c.name;
    if (c.accepted) {
      EXPECT_EQ(d.descriptors()[0].offset, static_cast<uint32_t>(data - c.base)) << c.name;
    }
  }
}

}  // namespace
}  // namespace korvane
