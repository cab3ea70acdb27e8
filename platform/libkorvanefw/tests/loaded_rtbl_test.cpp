/*
 * Loads binary resource tables built in memory and compares what the loader reports with what the
 * builder was given. EveryRecordKind makes the table the tests share; RoundTripTest loads it
 * afresh for each test and parameter, and its helpers walk from a type id to an entry, its key and
 * its value. The other tests cut the same bytes short, patch fields or ask for bad offsets, and
 * expect null. Expected values and patch positions depend on the order in which EveryRecordKind
 * adds its records, so a change there has to be carried into both.
 */
#include "korvanefw/loaded_rtbl.h"

#include <gtest/gtest.h>
#include <string.h>

#include <functional>

#include "aligned.h"
#include "korvanefw_testing/table_builder.h"

namespace korvane {
namespace {

using restest::Aligned;
using restest::BagItem;
using restest::DefaultConfig;
using restest::FindChunks;
using restest::FlagRef;
using restest::LocaleConfig;
using restest::OffsetEncoding;
using restest::TableBuilder;

constexpr uint8_t kPkg = 0x7f;
// Type ids count from 1, while type specs and type names are indexed from 0: style, id 3, is the
// string at index 2 of the type pool.
constexpr uint8_t kString = 2, kStyle = 3, kInteger = 4;

// A table with every record kind; the offset encoding of the type chunks and
// the pools' encoding are the test's parameters.
std::string EveryRecordKind(OffsetEncoding encoding, bool utf8) {
  TableBuilder table(utf8);
  // The indices have a gap and ascend. The bag items below refer to these flags by index, 3 and 9,
  // not by position.
  table.AddFlag(3, "com.example.flag_a").AddFlag(9, "com.example.flag_b");
  auto& pkg = table.AddPackage(kPkg, "com.example").SetUtf8Pools(utf8);
  auto& str = pkg.AddType(kString, "string", 3);
  // One word of flags for each of the three entries. Entry 1 has flags but no value in either
  // configuration, so it exists in the spec and is a hole in the type chunks.
  str.spec_flags() = {0, ResTable_typeSpec::SPEC_PUBLIC | 0x4, ResTable_typeSpec::SPEC_STAGED_API};
  // Entry 0 is a full entry and entry 2 a compact one, so both layouts occur in one chunk. The
  // French configuration below has only entry 0.
  str.AddConfig(DefaultConfig(), encoding)
      .Simple(0, "app_name", Res_value::TYPE_STRING, table.String("Example"))
      .Compact(2, "title", Res_value::TYPE_STRING, table.String("Title"), ResTable_entry::FLAG_WEAK);
  str.AddConfig(LocaleConfig("fr"), encoding)
      .Simple(0, "app_name", Res_value::TYPE_STRING, table.String("Exemple"));
  auto& style = pkg.AddType(kStyle, "style", 2);
  // Base has no parent and plain items; Theme names Base as its parent and carries a flag
  // reference with each item: none, flag 3, and flag 9 with the second argument of FlagRef set.
  style.AddConfig(DefaultConfig(), encoding)
      .Bag(0, "Base", 0, {{0x01010000, Res_value::TYPE_INT_DEC, 1}})
      .Bag(1, "Theme", make_resid(kPkg, kStyle, 0),
           {{0x01010001, Res_value::TYPE_REFERENCE, 0x7f020000, kNoFlagReference},
            {0x01010002, Res_value::TYPE_INT_BOOLEAN, 1, FlagRef(3)},
            {0x01010003, Res_value::TYPE_INT_DEC, 5, FlagRef(9, true)}},
           /*flagged=*/true);
  // A thousand entries with values only at both ends, so the offset encodings have a long run of
  // holes to represent and the last index is tested.
  auto& integer = pkg.AddType(kInteger, "integer", 1000);
  integer.AddConfig(DefaultConfig(), encoding)
      .Compact(0, "first", Res_value::TYPE_INT_DEC, 11)
      .Simple(999, "last", Res_value::TYPE_INT_HEX, 0xABC);
  // Two policies under one overlayable: flags 0x1 cover both styles, flags 0x6 cover app_name. The
  // byte position patched in DamagedTablesAreRefused relies on the lengths of the name and the
  // actor.
  pkg.AddOverlayable("Theming", "overlay://theme",
                     {{0x1, {make_resid(kPkg, kStyle, 1), make_resid(kPkg, kStyle, 0)}},
                      {0x6, {make_resid(kPkg, kString, 0)}}});
  pkg.AddStagedAlias(0x7f0a0001, 0x01050000);
  pkg.AddByNameTarget("com.target", {{0x7f020000, "app_name"}, {0x7f020002, "title"}});
  pkg.AddDynamicRef("com.shared", 0x02);
  // A second chunk of the same package, its types after an offset.
  auto& extra = table.AddPackage(kPkg, "com.example", /*type_id_offset=*/8);
  // Type id 9 less the offset 8 leaves 1, the first type of this chunk, so its spec is found at
  // index 0.
  extra.AddType(9, "xml", 1).AddConfig(DefaultConfig(), encoding).Simple(
      0, "prefs", Res_value::TYPE_STRING, table.String("res/xml/prefs.xml"));
  extra.AddDynamicRef("com.other", 0x03);
  return table.Build();
}

struct Param {
  // Selects how each type chunk of the table stores its entry offsets.
  OffsetEncoding encoding;
  bool utf8;
};

// Forms the suffix of each test's name, such as Dense32Utf8. The names are picked by the
// encoding's numeric value, so their order must follow the enumerators; gtest accepts only
// letters, digits and underscores here.
std::string ParamName(const testing::TestParamInfo<Param>& info) {
  static const char* const kNames[] = {"Dense32", "Offset16", "Sparse"};
  return std::string(kNames[static_cast<int>(info.param.encoding)]) +
         (info.param.utf8 ? "Utf8" : "Utf16");
}

// Loads the shared table in the encoding under test and offers lookups on it. The lookup helpers
// dereference what they find without checks, so they must be given types, entries and strings that
// the table has.
class RoundTripTest : public testing::TestWithParam<Param> {
 protected:
  void SetUp() override {
    bytes_ = std::make_unique<Aligned>(EveryRecordKind(GetParam().encoding, GetParam().utf8));
    table_ = LoadedRtbl::Load(bytes_->data(), bytes_->size());
    // A fatal failure in SetUp makes gtest skip the test body, so the tests can use table_ without
    // checking it.
    ASSERT_NE(table_, nullptr);
  }
  // Turns a type id into the spec's index by removing the chunk's offset and 1, so kString gives 2
  // - 0 - 1 = 1. The config argument counts configurations in the order they were added, and at()
  // throws if there is no such one. The result is null for a hole.
  const ResTable_entry* Entry(uint8_t type_id, uint16_t index, size_t config = 0) const {
    const LoadedPackage* p = table_->GetPackageForType(kPkg, type_id);
    const TypeSpec* spec = p->GetTypeSpecByTypeIndex(type_id - p->GetTypeIdOffset() - 1);
    return LoadedPackage::GetEntry(spec->type_entries.at(config), index);
  }
  // Looks in the key pool of the first chunk, so it fits only entries from that chunk.
  std::string Key(const ResTable_entry* e) const {
    return *table_->GetPackages()[0]->GetKeyStringPool()->string8ObjectAt(e->key());
  }
  std::string GlobalString(uint32_t index) const {
    return *table_->GetStringPool()->string8ObjectAt(index);
  }
  // For full entries only: the value follows the header, whose length is in the entry's own size
  // field. A compact entry has no separate value; its data is read from compact.data.
  static Res_value ValueOf(const ResTable_entry* e) {
    Res_value v;
    memcpy(&v, reinterpret_cast<const uint8_t*>(e) + e->full.size, sizeof(v));
    return v;
  }

  // Declared before table_ and therefore destroyed after it, so the bytes outlast the table loaded
  // from them.
  std::unique_ptr<Aligned> bytes_;
  std::unique_ptr<LoadedRtbl> table_;
};

TEST_P(RoundTripTest, PackagesAndTypes) {
  const auto& packages = table_->GetPackages();
  // Two chunks with the same package id stay two packages. Lookup by id alone gives the first, so
  // a type of the second is reached only through GetPackageForType.
  ASSERT_EQ(packages.size(), 2u);
  EXPECT_EQ(packages[0]->GetPackageId(), kPkg);
  EXPECT_EQ(packages[0]->GetPackageName(), "com.example");
  EXPECT_EQ(packages[1]->GetTypeIdOffset(), 8);
  EXPECT_EQ(table_->GetPackageById(kPkg), packages[0].get());
  EXPECT_EQ(table_->GetPackageForType(kPkg, 9), packages[1].get());
  EXPECT_EQ(table_->GetPackageForType(kPkg, kStyle), packages[0].get());
  // Type 0 is no valid id, and 7 lies in neither chunk: above the types of the first and below the
  // first possible id, 9, of the second.
  EXPECT_EQ(table_->GetPackageForType(kPkg, 0), nullptr);
  EXPECT_EQ(table_->GetPackageForType(kPkg, 7), nullptr);
  EXPECT_EQ(table_->GetPackageForType(0x01, kStyle), nullptr);
  EXPECT_EQ(packages[1]->GetTypeSpecByTypeIndex(0)->type_spec->id, 9);
  EXPECT_EQ(packages[0]->GetTypeStringPool()->string8ObjectAt(kStyle - 1), "style");
  EXPECT_EQ(packages[0]->GetTypeStringPool()->isUTF8(), GetParam().utf8);

  const TypeSpec* str = packages[0]->GetTypeSpecByTypeIndex(kString - 1);
  ASSERT_EQ(str->type_entries.size(), 2u);
  EXPECT_EQ(str->type_entries[1]->config.compare(LocaleConfig("fr")), 0);
  EXPECT_EQ(str->GetFlagsForEntryIndex(1), ResTable_typeSpec::SPEC_PUBLIC | 0x4);
  EXPECT_EQ(str->GetFlagsForEntryIndex(2), ResTable_typeSpec::SPEC_STAGED_API);
  EXPECT_EQ(str->GetFlagsForEntryIndex(3), 0u);  // beyond the count

  // The ids carry the chunk's type offset: package 0x7f, type 9, entry 0 make 0x7f090000.
  std::vector<uint32_t> ids(packages[1]->begin(), packages[1]->end());
  EXPECT_EQ(ids, std::vector<uint32_t>{0x7f090000});
  size_t count = 0;
  for (uint32_t id : *packages[0]) count += get_package_id(id) == kPkg;
  // Iteration counts entry slots and not values, so holes are included: 3 strings, 2 styles and
  // 1000 integers, although only two integers have a value.
  EXPECT_EQ(count, 3u + 2 + 1000);
}

TEST_P(RoundTripTest, SimpleAndCompactEntries) {
  const ResTable_entry* name = Entry(kString, 0);
  ASSERT_NE(name, nullptr);
  EXPECT_FALSE(name->is_compact());
  EXPECT_EQ(Key(name), "app_name");
  EXPECT_EQ(ValueOf(name).dataType, Res_value::TYPE_STRING);
  EXPECT_EQ(GlobalString(ValueOf(name).data), "Example");
  // The same entry in configuration 1, the French one, refers to a different string of the table's
  // pool.
  EXPECT_EQ(GlobalString(ValueOf(Entry(kString, 0, 1)).data), "Exemple");

  EXPECT_EQ(Entry(kString, 1), nullptr);  // a hole
  EXPECT_EQ(Entry(kString, 0x7FFF), nullptr);
  EXPECT_EQ(Entry(kString, 2, 1), nullptr);  // not translated

  const ResTable_entry* title = Entry(kString, 2);
  ASSERT_NE(title, nullptr);
  EXPECT_TRUE(title->is_compact());
  // A compact entry packs two things into its 16 bits of flags: the low byte holds the flags
  // proper and the high byte the data type of the value.
  EXPECT_EQ(title->flags() & 0xFF, ResTable_entry::FLAG_COMPACT | ResTable_entry::FLAG_WEAK);
  EXPECT_EQ(title->flags() >> 8, Res_value::TYPE_STRING);
  EXPECT_EQ(GlobalString(title->compact.data), "Title");
  EXPECT_EQ(Key(title), "title");

  EXPECT_EQ(Entry(kInteger, 0)->compact.data, 11u);
  // The last of the 1000 entries, reached past a gap of 998 holes.
  EXPECT_EQ(ValueOf(Entry(kInteger, 999)).data, 0xABCu);
  EXPECT_EQ(Entry(kInteger, 500), nullptr);
}

TEST_P(RoundTripTest, BagsWithPlainAndFlaggedItems) {
  // The cast to a map entry is right only for complex entries; the flags are checked next to
  // confirm that.
  const auto* base = reinterpret_cast<const ResTable_map_entry*>(Entry(kStyle, 0));
  ASSERT_NE(base, nullptr);
  // Masking both bits checks two things at once: the entry is a bag, and its items are not the
  // flagged kind.
  EXPECT_EQ(base->flags & (ResTable_entry::FLAG_COMPLEX | ResTable_entry::FLAG_FLAGGED_ITEMS),
            ResTable_entry::FLAG_COMPLEX);
  EXPECT_EQ(base->parent, 0u);
  ASSERT_EQ(base->count, 1u);
  ResTable_map item;
  // Items begin size bytes after the start of the entry, directly behind the map header.
  memcpy(&item, reinterpret_cast<const uint8_t*>(base) + base->size, sizeof(item));
  EXPECT_EQ(item.name, 0x01010000u);
  EXPECT_EQ(item.value.data, 1u);

  const auto* theme = reinterpret_cast<const ResTable_map_entry*>(Entry(kStyle, 1));
  ASSERT_NE(theme, nullptr);
  EXPECT_TRUE(theme->flags & ResTable_entry::FLAG_FLAGGED_ITEMS);
  EXPECT_EQ(theme->parent, make_resid(kPkg, kStyle, 0));
  ASSERT_EQ(theme->count, 3u);
  // Flagged items have a stride of kFlaggedMapSize: an ordinary map followed by a 16-bit flag
  // reference. Stepping by sizeof(ResTable_map) would misread everything after the first item.
  const uint8_t* items = reinterpret_cast<const uint8_t*>(theme) + theme->size;
  const uint16_t expected_refs[] = {kNoFlagReference, FlagRef(3), FlagRef(9, true)};
  for (size_t i = 0; i < 3; ++i) {
    ResTable_map m;
    uint16_t ref;
    // Copied out, so that the read does not depend on the item's alignment.
    memcpy(&m, items + i * kFlaggedMapSize, sizeof(m));
    memcpy(&ref, items + i * kFlaggedMapSize + sizeof(m), 2);
    EXPECT_EQ(m.name, 0x01010001u + i);
    EXPECT_EQ(ref, expected_refs[i]);
  }
}

TEST_P(RoundTripTest, SideRecordsAndFlags) {
  const LoadedPackage& p = *table_->GetPackages()[0];
  ASSERT_TRUE(p.DefinesOverlayable());
  EXPECT_FALSE(table_->GetPackages()[1]->DefinesOverlayable());
  ASSERT_EQ(p.GetOverlayableInfos().size(), 1u);
  EXPECT_EQ(p.GetOverlayableInfos()[0].actor, "overlay://theme");
  ASSERT_EQ(p.GetOverlayableSets().size(), 2u);
  EXPECT_EQ(p.GetOverlayableSets()[0].policy_flags, 0x1u);
  EXPECT_TRUE(p.GetOverlayableSets()[0].Contains(make_resid(kPkg, kStyle, 0)));
  // The string resource belongs to the second policy only, so the sets must not be merged.
  EXPECT_FALSE(p.GetOverlayableSets()[0].Contains(make_resid(kPkg, kString, 0)));
  EXPECT_TRUE(p.GetOverlayableSets()[1].Contains(make_resid(kPkg, kString, 0)));

  ASSERT_EQ(p.GetStagedAliases().size(), 1u);
  EXPECT_EQ(p.GetStagedAliases()[0].staged_resid, 0x7f0a0001u);
  EXPECT_EQ(p.GetStagedAliases()[0].finalized_resid, 0x01050000u);
  ASSERT_EQ(p.GetByNameTargets().size(), 1u);
  EXPECT_EQ(p.GetByNameTargets()[0].name, "com.target");
  ASSERT_EQ(p.GetByNameTargets()[0].entries.size(), 2u);
  EXPECT_EQ(p.GetByNameTargets()[0].entries[1].name, "title");
  EXPECT_EQ(p.GetByNameTargets()[0].entries[1].value, 0x7f020002u);
  ASSERT_EQ(p.GetDynamicPackageMap().size(), 1u);
  EXPECT_EQ(p.GetDynamicPackageMap()[0].package_name, "com.shared");
  // Each chunk keeps its own dynamic references: com.other, added to the second, does not show up
  // in the first, whose map has one record.
  EXPECT_EQ(table_->GetPackages()[1]->GetDynamicPackageMap()[0].package_id, 0x03);

  ASSERT_EQ(table_->GetFlags().size(), 2u);
  EXPECT_EQ(table_->GetFlags()[1].index, 9u);
  EXPECT_EQ(table_->GetFlags()[1].name, "com.example.flag_b");
}

// A name is found only under its own type, so "title" is unknown as a color. Holes between entries
// do not shift the result: "last" is entry 999, the second value stored.
TEST_P(RoundTripTest, FindsResourcesByName) {
  const auto& packages = table_->GetPackages();
  EXPECT_EQ(packages[0]->FindResourceId("string", "title"), make_resid(kPkg, kString, 2));
  EXPECT_EQ(packages[0]->FindResourceId("integer", "last"), make_resid(kPkg, kInteger, 999));
  EXPECT_EQ(packages[1]->FindResourceId("xml", "prefs"), 0x7f090000u);
  EXPECT_FALSE(packages[0]->FindResourceId("string", "absent"));
  EXPECT_FALSE(packages[0]->FindResourceId("color", "title"));
}

// Five of the six combinations run: 16-bit offsets are paired with UTF-8 pools only.
INSTANTIATE_TEST_SUITE_P(
    Encodings, RoundTripTest,
    testing::Values(Param{OffsetEncoding::kDense32, true}, Param{OffsetEncoding::kOffset16, true},
                    Param{OffsetEncoding::kSparse, true}, Param{OffsetEncoding::kDense32, false},
                    Param{OffsetEncoding::kSparse, false}),
    ParamName);

TEST(LoadedRtblTest, EveryTruncationIsRefused) {
  const std::string full = EveryRecordKind(OffsetEncoding::kSparse, true);
  // Cuts at every third length, starting with an empty input. None of these prefixes may yield a
  // partly loaded table.
  for (size_t n = 0; n < full.size(); n += 3) {
    Aligned bytes(full.substr(0, n));
    EXPECT_EQ(LoadedRtbl::Load(bytes.data(), bytes.size()), nullptr) << n;
  }
}

TEST(LoadedRtblTest, DamagedTablesAreRefused) {
  auto put16 = [](std::string& s, size_t at, uint16_t v) { memcpy(&s[at], &v, 2); };
  auto put32 = [](std::string& s, size_t at, uint32_t v) { memcpy(&s[at], &v, 4); };
  // Position of the n-th type chunk in file order: 0 is the default strings, 1 the French strings,
  // 2 the styles, 3 the integers and 4 the xml type in the second package chunk.
  auto type_chunk = [](const std::string& s, size_t n) { return FindChunks(s, kChunkType).at(n); };
  // Type chunk fields: +8 id, +9 flags, +12 entry count, +16 entries start,
  // +20 configuration, +84 offset table. Chunk 2 is the style type (bags).
  struct Case {
    const char* what;
    // The patch positions assume this layout: at +84 lies a 32-bit offset, a 16-bit offset or an
    // index paired with an offset, depending on the encoding.
    OffsetEncoding encoding;
    std::function<void(std::string&)> damage;
  };
  // Each case breaks one rule of the format. The table has two package chunks, so counts of 3 and
  // 1 are both wrong. Type 8 in the chunk with offset 8 would leave no valid local type. Entries
  // starting at 84 would overlap the offset table that begins there. The sparse case sets the
  // second index to 0, equal to the first, so indices must strictly ascend. Flag index 50 in front
  // of 9 breaks their order, and 0x8000 is one more than 15 bits can hold.
  const std::vector<Case> cases = {
      {"package count above the chunks", OffsetEncoding::kDense32,
       [&](std::string& s) { put32(s, 8, 3); }},
      {"package count below the chunks", OffsetEncoding::kDense32,
       [&](std::string& s) { put32(s, 8, 1); }},
      {"package id above 255", OffsetEncoding::kDense32,
       [&](std::string& s) { put32(s, FindChunks(s, kChunkPackage)[0] + 8, 0x100); }},
      {"type before its spec", OffsetEncoding::kDense32,
       [&](std::string& s) { s[type_chunk(s, 0) + 8] = 6; }},
      {"type id within the chunk's offset", OffsetEncoding::kDense32,
       [&](std::string& s) { s[type_chunk(s, 4) + 8] = 8; }},
      {"two specs of one type", OffsetEncoding::kDense32,
       [&](std::string& s) { s[FindChunks(s, kChunkTypeSpec)[1] + 8] = kString; }},
      {"spec count beyond its chunk", OffsetEncoding::kDense32,
       [&](std::string& s) { put32(s, FindChunks(s, kChunkTypeSpec)[0] + 12, 0x10000); }},
      {"configuration size", OffsetEncoding::kDense32,
       [&](std::string& s) { put32(s, type_chunk(s, 0) + 20, 48); }},
      {"both offset encodings", OffsetEncoding::kDense32,
       [&](std::string& s) { s[type_chunk(s, 0) + 9] = 3; }},
      {"entries start inside the offset table", OffsetEncoding::kDense32,
       [&](std::string& s) { put32(s, type_chunk(s, 0) + 16, 84); }},
      {"entry count beyond the chunk", OffsetEncoding::kDense32,
       [&](std::string& s) { put32(s, type_chunk(s, 0) + 12, 0x1000000); }},
      {"entry offset beyond the chunk", OffsetEncoding::kDense32,
       [&](std::string& s) { put32(s, type_chunk(s, 0) + 84, 0x10000); }},
      {"misaligned entry offset", OffsetEncoding::kDense32,
       [&](std::string& s) { put32(s, type_chunk(s, 0) + 84, 2); }},
      {"16-bit entry offset beyond the chunk", OffsetEncoding::kOffset16,
       [&](std::string& s) { put16(s, type_chunk(s, 0) + 84, 0x4000); }},
      {"sparse indices out of order", OffsetEncoding::kSparse,
       [&](std::string& s) { put16(s, type_chunk(s, 0) + 84 + 4, 0); }},
      {"key beyond the key pool", OffsetEncoding::kDense32,
       [&](std::string& s) {
         // The entries start is read from the chunk, since it moves with the size of the offset
         // table. Entry 0 lies right there, with its key 4 bytes in, after the 16-bit size and
         // flags.
         uint32_t start;
         memcpy(&start, &s[type_chunk(s, 0) + 16], 4);
         put32(s, type_chunk(s, 0) + start + 4, 1000);
       }},
      {"bag items beyond the chunk", OffsetEncoding::kDense32,
       [&](std::string& s) {
         // Entry 0 of the styles is Base. Its item count is 12 bytes in, after the 8-byte entry
         // header and the 4-byte parent.
         uint32_t start;
         memcpy(&start, &s[type_chunk(s, 2) + 16], 4);
         put32(s, type_chunk(s, 2) + start + 12, 0x10000000);
       }},
      {"entry header beyond the chunk", OffsetEncoding::kDense32,
       [&](std::string& s) {
         // Overwrites the first field of entry 0, its header size, with a length far larger than
         // what remains of the chunk.
         uint32_t start;
         memcpy(&start, &s[type_chunk(s, 0) + 16], 4);
         put16(s, type_chunk(s, 0) + start, 0xFFF0);
       }},
      {"compact bag", OffsetEncoding::kDense32,
       [&](std::string& s) {
         // Entry 2 is not at the entries start, so its own offset is needed too: the third 32-bit
         // word of the table, at 84 + 8.
         uint32_t start, offset;
         memcpy(&start, &s[type_chunk(s, 0) + 16], 4);
         memcpy(&offset, &s[type_chunk(s, 0) + 84 + 8], 4);  // entry 2, compact
         // The flags begin 2 bytes into the entry, low byte first. The bit is added with |=, so
         // the entry stays compact and becomes a bag as well.
         s[type_chunk(s, 0) + start + offset + 2] |= ResTable_entry::FLAG_COMPLEX;
       }},
      {"flag index above 15 bits", OffsetEncoding::kDense32,
       [&](std::string& s) { put32(s, FindChunks(s, kChunkFlags)[0] + 12, 0x8000); }},
      {"flags out of order", OffsetEncoding::kDense32,
       [&](std::string& s) { put32(s, FindChunks(s, kChunkFlags)[0] + 12, 50); }},
      {"overlayable id count beyond its chunk", OffsetEncoding::kDense32,
       [&](std::string& s) {
         // name "Theming" (4 + 8), actor "overlay://theme" (4 + 16), policy
         // count, then the first policy's flags and id count.
         put32(s, FindChunks(s, kChunkOverlayable)[0] + 8 + 12 + 20 + 4 + 4, 0x40000000);
       }},
      {"by-name string beyond its chunk", OffsetEncoding::kDense32,
       [&](std::string& s) { put32(s, FindChunks(s, kChunkByName)[0] + 12, 0xFFFFFFF0); }},
      {"dynamic package id above 255", OffsetEncoding::kDense32,
       [&](std::string& s) { put32(s, FindChunks(s, kChunkDynamicRefs)[0] + 12, 0x100); }},
      {"unknown chunk in a package", OffsetEncoding::kDense32,
       [&](std::string& s) { put16(s, FindChunks(s, kChunkStagedAlias)[0], 0x4B2F); }},
  };
  for (const Case& c : cases) {
    // Built anew for each case, so damage never adds up.
    std::string s = EveryRecordKind(c.encoding, true);
    {
      Aligned intact(s);
      // Shows that the undamaged table loads in this encoding; the refusal below is then due to
      // the patch alone.
      ASSERT_NE(LoadedRtbl::Load(intact.data(), intact.size()), nullptr) << c.what;
    }
    c.damage(s);
    Aligned bytes(s);
    EXPECT_EQ(LoadedRtbl::Load(bytes.data(), bytes.size()), nullptr) << c.what;
  }
}

TEST(LoadedRtblTest, GetEntryFromOffsetRefusesPartialEntries) {
  Aligned bytes(EveryRecordKind(OffsetEncoding::kDense32, true));
  auto table = LoadedRtbl::Load(bytes.data(), bytes.size());
  ASSERT_NE(table, nullptr);
  const ResTable_type* type =
      table->GetPackages()[0]->GetTypeSpecByTypeIndex(kString - 1)->type_entries[0];
  // Number of bytes from the entries start to the end of the chunk. Entry offsets count from that
  // start, so a valid one must be below this.
  const uint32_t room = type->header.size - type->entriesStart;
  EXPECT_NE(LoadedPackage::GetEntryFromOffset(type, 0), nullptr);
  // NO_ENTRY is the mark of a hole and must not be used as a distance.
  EXPECT_EQ(LoadedPackage::GetEntryFromOffset(type, ResTable_type::NO_ENTRY), nullptr);
  EXPECT_EQ(LoadedPackage::GetEntryFromOffset(type, room), nullptr);
  // Starts inside the chunk, but the 4 bytes left are too few for an entry's size, flags and key.
  EXPECT_EQ(LoadedPackage::GetEntryFromOffset(type, room - 4), nullptr);
  // Inside the chunk, but not a multiple of 4.
  EXPECT_EQ(LoadedPackage::GetEntryFromOffset(type, 2), nullptr);
}

}  // namespace
}  // namespace korvane
