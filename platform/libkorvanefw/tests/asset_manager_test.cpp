/*
 * Checks package loading, flag resolution, id lookup and bags against small packages held in
 * memory. Table() builds the two-package table the tests share; its flags, keys and ids reappear
 * in the expected values, so a change there can affect several tests. Resolver() supplies flag
 * states and counts its calls. The first tests use BndAssets directly, the later ones hand it to
 * an AssetManager2, resolving flags beforehand where bag items depend on them.
 */
#include "korvanefw/asset_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "korvanefw/bnd_assets.h"
#include "korvanefw_testing/table_builder.h"

namespace korvane {
namespace {

using restest::DefaultConfig;
using restest::DensityConfig;
using restest::FlagRef;
using restest::MemoryBndAssets;
using restest::TableBuilder;

constexpr uint8_t kPkg = 0x7f;
// Ids hold the package in the top byte, the type in the next and the entry index in the low 16
// bits: kTheme is package 0x7f, type 3, entry 1.
constexpr uint32_t kThemeParent = 0x7f030000, kTheme = 0x7f030001;

std::string Table() {
  TableBuilder table;
  table.AddFlag(1, "com.example.shown").AddFlag(2, "com.example.hidden");
  auto& pkg = table.AddPackage(kPkg, "com.example");
  pkg.AddType(2, "string", 1)
      .AddConfig(DefaultConfig())
      .Simple(0, "korvanex_startup", Res_value::TYPE_STRING, table.String("x"));
  auto& style = pkg.AddType(3, "style", 2);
  // The default configuration wins over an earlier specific one.
  style.AddConfig(DensityConfig(480)).Bag(1, "Theme", 0, {{0x01010099, 16, 99}});
  // Both bags hold key 0x01010001 with different value types, so a test can see which one supplied
  // it. The flag references come out as 2, 4 and 5: the index shifted left by one, with bit 0 set
  // for negation. Theme's first item has none.
  style.AddConfig(DefaultConfig())
      .Bag(0, "Parent", 0, {{0x01010001, Res_value::TYPE_INT_DEC, 1}})
      .Bag(1, "Theme", kThemeParent,
           {{0x01010001, Res_value::TYPE_REFERENCE, 0x7f020000},
            {0x01010002, Res_value::TYPE_INT_DEC, 2, FlagRef(1)},
            {0x01010003, Res_value::TYPE_INT_DEC, 3, FlagRef(2)},
            {0x01010004, Res_value::TYPE_INT_DEC, 4, FlagRef(2, /*negated=*/true)}},
           /*flagged=*/true);
  // Repeats the type and entry name of com.example, so a lookup gives the right id only if it
  // honours the package name.
  table.AddPackage(0x02, "com.lib")
      .AddType(2, "string", 1)
      .AddConfig(DefaultConfig())
      .Simple(0, "korvanex_startup", Res_value::TYPE_STRING, 0);
  return table.Build();
}

// The returned function keeps the pointer, so the counter must outlive it. Flags arrive together
// in one map and are changed in place; a name other than com.example.shown becomes Disabled.
FeatureFlagResolver Resolver(int* calls) {
  return [calls](std::unordered_map<uint32_t, FeatureFlagProperties>& flags) {
    ++*calls;
    for (auto& [index, props] : flags) {
      EXPECT_EQ(props.status, FeatureFlagStatus::Unresolved);
      props.status = props.name == "com.example.shown" ? FeatureFlagStatus::Enabled
                                                        : FeatureFlagStatus::Disabled;
    }
  };
}

TEST(BndAssetsTest, LoadsTheTableOnceAndOpensOnlyPackageFiles) {
  auto assets = MemoryBndAssets({{"resources.rtbl", Table()}, {"res/xml/a.xml", "abc"}});
  ASSERT_NE(assets, nullptr);
  EXPECT_EQ(assets->GetLoadedRtbl(), nullptr);  // not before EnsureFullBndLoaded
  assets->EnsureFullBndLoaded();
  const LoadedRtbl* table = assets->GetLoadedRtbl();
  ASSERT_NE(table, nullptr);
  assets->EnsureFullBndLoaded();
  EXPECT_EQ(assets->GetLoadedRtbl(), table);
  // The pool is expected 12 bytes in: 8 of common chunk header, then the 4-byte package count.
  const Asset* asset = assets->GetOrOpenResourcesAsset();
  ASSERT_NE(asset, nullptr);
  // String pools point into the table asset's buffer.
  EXPECT_EQ(table->GetStringPool()->data(),
            static_cast<const uint8_t*>(asset->getBuffer(true)) + 12);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(asset->getBuffer(true)) % 8, 0u);

  auto file = assets->Open("res/xml/a.xml", Asset::ACCESS_BUFFER);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(std::string(static_cast<const char*>(file->getBuffer(true)), file->getLength()), "abc");
  EXPECT_EQ(assets->Open("/etc/passwd", Asset::ACCESS_BUFFER), nullptr);
}

TEST(BndAssetsTest, AbsentOrMalformedTablesLeaveNoLoadedTable) {
  std::string damaged = Table();
  // Byte 8 follows the common chunk header and begins the package count, so the table now claims 9
  // packages where it holds 2.
  damaged[8] = 9;  // package count
  for (auto files : std::vector<std::map<std::string, std::string>>{
           {}, {{"resources.rtbl", damaged}}, {{"resources.rtbl", ""}}}) {
    auto assets = MemoryBndAssets(files);
    assets->EnsureFullBndLoaded();
    EXPECT_EQ(assets->GetLoadedRtbl(), nullptr);
    EXPECT_EQ(assets->GetOrOpenResourcesAsset(), nullptr);
    assets->ResolveFlags();
    EXPECT_FALSE(assets->GetFlagStatus(1));
  }
}

TEST(BndAssetsTest, ResolvesFlagsThroughTheResolver) {
  int calls = 0;
  auto assets = MemoryBndAssets({{"resources.rtbl", Table()}}, Resolver(&calls));
  // Nothing has asked for the table yet, so ResolveFlags has to get it loaded. One resolver call
  // covers both flags, and index 3, which the table lacks, has no status at all rather than
  // Disabled.
  assets->ResolveFlags();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(assets->GetFlagStatus(1), FeatureFlagStatus::Enabled);
  EXPECT_EQ(assets->GetFlagStatus(2), FeatureFlagStatus::Disabled);
  EXPECT_FALSE(assets->GetFlagStatus(3));
  std::vector<std::pair<uint32_t, std::string>> seen;
  assets->ForEachFlag([&](uint32_t i, std::string_view n) { seen.emplace_back(i, n); });
  EXPECT_EQ(seen, (std::vector<std::pair<uint32_t, std::string>>{{1, "com.example.shown"},
                                                                 {2, "com.example.hidden"}}));

  auto without = MemoryBndAssets({{"resources.rtbl", Table()}});
  without->ResolveFlags();
  EXPECT_FALSE(without->GetFlagStatus(1));
}

// Counts the reads of the table.
class CountingProvider : public restest::MemoryAssetsProvider {
 public:
  using MemoryAssetsProvider::MemoryAssetsProvider;
  std::unique_ptr<Asset> Open(std::string_view path) const override {
    if (path == kResourcesTableName) ++table_reads;
    return MemoryAssetsProvider::Open(path);
  }
  mutable std::atomic<int> table_reads{0};
};

TEST(BndAssetsTest, ThreadsLoadingTogetherReadTheTableOnce) {
  auto provider = std::make_unique<CountingProvider>(
      std::map<std::string, std::string>{{"resources.rtbl", Table()}});
  // Taken before the move; the pointer is good only as long as assets keeps the provider.
  CountingProvider* counter = provider.get();
  auto assets = BndAssets::Load(std::move(provider), "/p.bnd", {}, 0);
  std::vector<std::thread> threads;
  std::atomic<int> loaded{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      assets->EnsureFullBndLoaded();
      // Adds 0 or 1, so the total reaches 8 only if every thread saw both the table and its asset
      // after its own load call.
      loaded += assets->GetLoadedRtbl() != nullptr && assets->GetOrOpenResourcesAsset() != nullptr;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(loaded, 8);
  EXPECT_EQ(counter->table_reads, 1);
}

TEST(AssetManagerTest, FindsIdsByNameWithDefaults) {
  auto assets = MemoryBndAssets({{"resources.rtbl", Table()}});
  AssetManager2 am;
  const BndAssets* list[] = {assets.get()};
  ASSERT_TRUE(am.SetBndAssets(list));
  struct Case {
    const char* name;
    const char* type;
    const char* package;
    uint32_t id;
  };
  // A type written in the name beats the type argument: style/Theme is found although the argument
  // says string. An empty package argument yields the com.example entry, and an unknown name, a
  // missing type or an absent package gives 0.
  for (const Case& c : std::vector<Case>{
           {"korvanex_startup", "string", "com.example", 0x7f020000},
           {"korvanex_startup", "string", "", 0x7f020000},
           {"korvanex_startup", "string", "com.lib", 0x02020000},
           {"com.lib:string/korvanex_startup", "", "", 0x02020000},
           {"style/Theme", "string", "com.example", kTheme},
           {"common_quorabel_marlo_services_unknown_issue", "string", "com.example", 0},
           {"korvanex_startup", "", "com.example", 0},
           {"korvanex_startup", "string", "com.absent", 0},
       }) {
    EXPECT_EQ(am.GetResourceId(c.name, c.type, c.package), c.id)
        << c.name << " " << c.type << " " << c.package;
  }
}

TEST(AssetManagerTest, BagsCarryTheirParentAndVisibleItems) {
  int calls = 0;
  auto assets = MemoryBndAssets({{"resources.rtbl", Table()}}, Resolver(&calls));
  assets->ResolveFlags();
  AssetManager2 am;
  const BndAssets* list[] = {assets.get()};
  am.SetBndAssets(list);
  const ResolvedBag* theme = am.GetMapEntry(kTheme);
  ASSERT_NE(theme, nullptr);
  EXPECT_EQ(theme->parent, kThemeParent);
  std::vector<uint32_t> keys;
  for (const auto& e : theme->entries) keys.push_back(e.key);
  // Flag 1 on: shown; flag 2 off: hidden, its negation shown.
  EXPECT_EQ(keys, (std::vector<uint32_t>{0x01010001, 0x01010002, 0x01010004}));
  EXPECT_EQ(theme->entries[0].value.dataType, Res_value::TYPE_REFERENCE);
  EXPECT_EQ(am.GetMapEntry(kTheme), theme);
  EXPECT_EQ(am.GetMapEntry(kThemeParent)->parent, 0u);
  EXPECT_EQ(am.GetMapEntry(0x7f020000), nullptr);  // a string, not a bag
  // None of these three ids exists: type 3 has only entries 0 and 1, type byte 0 matches no type,
  // and there is no package 0x05.
  EXPECT_EQ(am.GetMapEntry(0x7f030005), nullptr);
  EXPECT_EQ(am.GetMapEntry(0x7f000000), nullptr);
  EXPECT_EQ(am.GetMapEntry(0x05030001), nullptr);
}

}  // namespace
}  // namespace korvane
