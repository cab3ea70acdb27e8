/*
 * Checks which items of a bag survive ParseBagEntryGated, given a gate function and the status of
 * the feature flag an item may name. Style builds an in-memory table holding one bag and resolves
 * its flags, Entry finds that bag, and Parse runs the parser and reduces the result to the
 * surviving data and a parallel list of marks. A mark is 1 for an item that carried a flag and 0
 * for a plain one.
 */
#include "bag_parse.h"

#include <gtest/gtest.h>

#include "korvanefw_testing/table_builder.h"

namespace korvane {
namespace {

using restest::BagItem;
using restest::DefaultConfig;
using restest::FlagRef;
using restest::MemoryBndAssets;
using restest::TableBuilder;

constexpr uint8_t kInt = Res_value::TYPE_INT_DEC;

// A style whose items carry flags 1 (enabled), 2 (disabled), 3 (undefined)
// and 4 (no status at all).
std::shared_ptr<BndAssets> Style(std::vector<BagItem> items, bool flagged = true) {
  TableBuilder table;
  table.AddFlag(1, "on").AddFlag(2, "off").AddFlag(3, "unknown").AddFlag(4, "left");
  table.AddPackage(0x7f, "p").AddType(1, "style", 1).AddConfig(DefaultConfig()).Bag(
      0, "S", 0x7f010005, std::move(items), flagged);
  auto assets = MemoryBndAssets({{"resources.rtbl", table.Build()}}, [](auto& flags) {
    for (auto& [index, props] : flags) {
      switch (index) {
        case 1: props.status = FeatureFlagStatus::Enabled; break;
        case 2: props.status = FeatureFlagStatus::Disabled; break;
        case 3: props.status = FeatureFlagStatus::Undefined; break;
        // Flag 4 ends up here untouched, which is what makes it the case without a status.
        default: break;
      }
    }
  });
  // Comes before the assets are handed out, so that the statuses are settled when a bag is parsed.
  assets->ResolveFlags();
  return assets;
}

const ResTable_entry* Entry(const BndAssets& assets) {
  const TypeSpec* spec = assets.GetLoadedRtbl()->GetPackages()[0]->GetTypeSpecByTypeIndex(0);
  return LoadedPackage::GetEntry(spec->type_entries[0], 0);
}

struct Kept {
  std::vector<uint32_t> data;
  std::vector<uint8_t> marks;
  bool operator==(const Kept&) const = default;
};

bool FlagsOn() { return true; }
bool FlagsOff() { return false; }

Kept Parse(bool flags_on, const BndAssets& assets) {
  ParsedBag bag;
  std::vector<uint8_t> marks;
  EXPECT_TRUE(ParseBagEntryGated(flags_on ? FlagsOn : FlagsOff, assets, Entry(assets), &marks, &bag));
  EXPECT_TRUE(bag.valid);
  EXPECT_EQ(bag.parent, 0x7f010005u);
  Kept k;
  for (const auto& item : bag.items) k.data.push_back(item.value.data);
  k.marks = marks;
  return k;
}

TEST(BagParseTest, FlaggedItemsFollowTheGateAndTheirFlagStatus) {
  auto assets = Style({{0x01010001, kInt, 10},
                       {0x01010002, kInt, 11, FlagRef(1)},
                       {0x01010003, kInt, 12, FlagRef(1, true)},
                       {0x01010004, kInt, 13, FlagRef(2)},
                       {0x01010005, kInt, 14, FlagRef(2, true)},
                       {0x01010006, kInt, 15, FlagRef(3)},
                       {0x01010007, kInt, 16, FlagRef(3, true)},
                       {0x01010008, kInt, 17, FlagRef(4)}});
  // With the gate off, even the item on the enabled flag is dropped.
  EXPECT_EQ(Parse(false, *assets), (Kept{{10}, {0}}));
  // With the gate on, 11 stays because flag 1 is enabled and 14 because flag 2 is disabled and the
  // item negates it; 12 and 13 go for the opposite reasons. An undefined flag keeps its item,
  // negated or not (15, 16), and a flag without a status drops it (17).
  EXPECT_EQ(Parse(true, *assets), (Kept{{10, 11, 14, 15, 16}, {0, 1, 1, 1, 1}}));
}

TEST(BagParseTest, SameNamedItemsReplaceEarlierOnesButNeverAFlaggedOneWithAPlainOne) {
  auto assets = Style({{0x01010001, kInt, 1, FlagRef(1)},
                       {0x01010001, kInt, 2},  // plain: the flagged one stays
                       {0x01010002, kInt, 3},
                       {0x01010002, kInt, 4},  // plain over plain: replaced
                       {0x01010003, kInt, 5},
                       {0x01010003, kInt, 6, FlagRef(3)}});  // flagged over plain
  // One item is left per name; the marks show that a flagged item won for the first and the third.
  EXPECT_EQ(Parse(true, *assets), (Kept{{1, 4, 6}, {1, 0, 1}}));
}

TEST(BagParseTest, PlainBagsAreCopiedAsTheyAre) {
  auto assets = Style({{0x01010001, kInt, 1}, {0x01010001, kInt, 2}}, /*flagged=*/false);
  // A bag not marked as flagged keeps both items of the same name, unlike the one above.
  EXPECT_EQ(Parse(false, *assets), (Kept{{1, 2}, {0, 0}}));
}

TEST(BagParseTest, EntriesThatAreNotBagsAreRefused) {
  TableBuilder table;
  table.AddPackage(0x7f, "p").AddType(1, "string", 2).AddConfig(DefaultConfig())
      .Simple(0, "a", kInt, 1)
      .Compact(1, "b", kInt, 2);
  auto assets = MemoryBndAssets({{"resources.rtbl", table.Build()}});
  assets->EnsureFullBndLoaded();
  const TypeSpec* spec = assets->GetLoadedRtbl()->GetPackages()[0]->GetTypeSpecByTypeIndex(0);
  ParsedBag bag;
  std::vector<uint8_t> marks;
  // Entry 0 is a simple value, 1 a compact one, and 5 lies past the type's two entries, so
  // whatever GetEntry returns for it must be refused as well.
  for (uint32_t e : {0u, 1u, 5u}) {
    EXPECT_FALSE(ParseBagEntryGated(FlagsOn, *assets, LoadedPackage::GetEntry(spec->type_entries[0], e),
                                    &marks, &bag));
    EXPECT_FALSE(bag.valid);
  }
}

}  // namespace
}  // namespace korvane
