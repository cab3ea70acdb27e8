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
}

}  // namespace
}  // namespace korvane
