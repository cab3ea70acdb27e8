/*
 * Tests the encoder that turns loaded resources into fixed records backed by shared pools for
 * overflow blocks, configuration sets and bags. Tables are built in memory and loaded; a type must
 * be prepared with EnsurePrecomputedTypeSpec before its resources are passed to
 * ProcessSingleResource. The tests then check the record bits and the exact pool bytes, since a
 * record's value may be plain data or a reference into a pool. They also compare the two ways of
 * finding entries, key de-duplication, and the merging of flags across package chunks.
 */
#include "resource_entries.h"

#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <random>

#include "korvanefw_testing/table_builder.h"

namespace korvane {
namespace {

using restest::DefaultConfig;
using restest::LocaleConfig;
using restest::MemoryBndAssets;
using restest::OffsetEncoding;
using restest::TableBuilder;

constexpr uint8_t kPkg = 0x7f, kStr = Res_value::TYPE_STRING, kInt = Res_value::TYPE_INT_DEC,
                  kRef = Res_value::TYPE_REFERENCE;

// Answers the encoder's question whether read-write flags are on. With FlagsOff in its place, a
// bag item that depends on a flag is left out.
bool FlagsOn() { return true; }

// Keeps the loaded table together with its encoder. Members are destroyed in reverse order, so the
// encoder goes first and never outlives the table it was fed from.
struct Encoded {
  std::shared_ptr<BndAssets> assets;
  ResourceEncoder encoder{FlagsOn};
};

// Encodes every entry of the first package chunk in type and entry order. It derives the type id
// as slot + 1, so it suits only tables whose first chunk has no type-id offset.
void Encode(const TableBuilder& table, Encoded* out, bool walk = true) {
  out->assets = MemoryBndAssets({{"resources.rtbl", table.Build()}});
  out->assets->EnsureFullBndLoaded();
  const LoadedRtbl& rtbl = *out->assets->GetLoadedRtbl();
  const LoadedPackage& chunk = *rtbl.GetPackages()[0];
  for (size_t t = 0; t < chunk.TypeSpecSlots(); ++t) {
    // Must come before the entries of the type. It returns null for a slot without a type, which
    // is skipped.
    const TypeSpec* spec = out->encoder.EnsurePrecomputedTypeSpec(chunk, t, walk);
    if (spec == nullptr) continue;
    for (uint32_t e = 0; e < spec->entry_count(); ++e) {
      // Each resource is visited once, so no de-duplication is needed, and the chunk is declared
      // the only one of its package, so no flags are merged from others.
      out->encoder.ProcessSingleResource(*out->assets, rtbl, kPkg, true, static_cast<uint8_t>(t + 1),
                                         static_cast<uint16_t>(e), DedupPolicy::kNone);
    }
  }
}

// Copies the start of a record's overflow block. The reference counts 4-byte units, hence the
// multiplication. This holds only for records with kRecordMulti; in others the same field is a
// configuration index.
std::vector<uint8_t> Block(ResourceEncoder& enc, const EntryRecord& r, size_t size) {
  const auto& data = enc.pools().overflow().data();
  return std::vector<uint8_t>(data.begin() + r.config_or_overflow * 4,
                              data.begin() + r.config_or_overflow * 4 + size);
}

TEST(ResourceEntriesTest, DefaultOnlyResourceIsASingleRecord) {
  TableBuilder table;
  auto& t = table.AddPackage(kPkg, "p").AddType(1, "string", 1);
  // This configuration has no entries but still takes index 0, so the expected index 1 for the
  // default cannot be met by a field left at zero.
  t.AddConfig(LocaleConfig("fr"));  // registered first: index 0
  t.AddConfig(DefaultConfig()).Simple(0, "a", kStr, 42, ResTable_entry::FLAG_PUBLIC);
  Encoded enc;
  Encode(table, &enc);
  ASSERT_EQ(enc.encoder.records().size(), 1u);
  const EntryRecord& r = enc.encoder.records()[0];
  EXPECT_EQ(r.key, 0x10000u);
  EXPECT_EQ(r.value, 42u);
  EXPECT_EQ(r.config_or_overflow, 1u);
  // The low 8 bits are the value type, and the entry's own flags are shifted up to start at bit
  // 11.
  EXPECT_EQ(r.bits, kStr | uint32_t{ResTable_entry::FLAG_PUBLIC} << 11);
}

// Both strings exist in the same three configurations and so refer to one set. A block is a 4-byte
// set reference followed by the values other than the default, here two bytes each: 2 and 3 for
// "a", 5 and 6 for "b".
TEST(ResourceEntriesTest, TranslatedStringsShareASetAndListValuesInLayoutOrder) {
  TableBuilder table;
  auto& t = table.AddPackage(kPkg, "p").AddType(1, "string", 2);
  t.AddConfig(DefaultConfig()).Simple(0, "a", kStr, 1).Simple(1, "b", kStr, 4);
  t.AddConfig(LocaleConfig("fr")).Simple(0, "a", kStr, 2).Simple(1, "b", kStr, 5);
  t.AddConfig(LocaleConfig("de")).Simple(0, "a", kStr, 3).Simple(1, "b", kStr, 6);
  Encoded enc;
  Encode(table, &enc);
  ASSERT_EQ(enc.encoder.records().size(), 2u);
  const EntryRecord& a = enc.encoder.records()[0];
  const EntryRecord& b = enc.encoder.records()[1];
  // The mask takes in the type, the multi bit and the two mode bits at 9 and 10, so equality also
  // shows that the mode is 0.
  EXPECT_EQ(a.bits & 0x7FF, kStr | kRecordMulti);  // mode 0
  EXPECT_EQ(Block(enc.encoder, a, 8), (std::vector<uint8_t>{0, 0, 0, 0, 2, 0, 3, 0}));
  EXPECT_EQ(Block(enc.encoder, b, 8), (std::vector<uint8_t>{0, 0, 0, 0, 5, 0, 6, 0}));
  EXPECT_EQ(enc.encoder.pools().config_sets().runs(), 1u);
  EXPECT_EQ(enc.encoder.pools().config_sets().data()[0], 3 | 0x8000);
}

// When the types differ between configurations, one type in the record is not enough. Mode 3
// stores full 4-byte values followed by a type byte for each: 4 bytes of set reference, 4 for the
// value 9 and 1 for its type make the 9 bytes compared.
TEST(ResourceEntriesTest, MixedValueTypesUseModeThreeWithTypeBytes) {
  TableBuilder table;
  auto& t = table.AddPackage(kPkg, "p").AddType(1, "string", 1);
  t.AddConfig(DefaultConfig()).Simple(0, "a", kInt, 7);
  t.AddConfig(LocaleConfig("fr")).Simple(0, "a", kStr, 9);
  Encoded enc;
  Encode(table, &enc);
  const EntryRecord& r = enc.encoder.records().at(0);
  EXPECT_TRUE(r.bits & kRecordMixedTypes);
  EXPECT_EQ((r.bits >> 9) & 3, 3u);
  EXPECT_EQ(Block(enc.encoder, r, 9), (std::vector<uint8_t>{0, 0, 0, 0, 9, 0, 0, 0, kStr}));
}

TEST(ResourceEntriesTest, PerConfigurationSpecFlagsMakeASingleValueMulti) {
  TableBuilder table;
  auto& t = table.AddPackage(kPkg, "p").AddType(1, "string", 3);
  // 0x4 is a configuration-dependent flag and SPEC_PUBLIC is not. Entries 0 and 1 therefore need
  // the same set despite their different flags, and entry 2 needs none.
  t.spec_flags() = {0x4, 0x4 | ResTable_typeSpec::SPEC_PUBLIC, ResTable_typeSpec::SPEC_PUBLIC};
  t.AddConfig(DefaultConfig()).Simple(0, "a", kStr, 1).Simple(1, "b", kStr, 2).Simple(2, "c", kStr, 3);
  Encoded enc;
  Encode(table, &enc);
  const auto& r = enc.encoder.records();
  ASSERT_EQ(r.size(), 3u);
  EXPECT_TRUE(r[0].bits & kRecordMulti);
  EXPECT_EQ(r[1].config_or_overflow, r[0].config_or_overflow);  // the layout's cached block
  EXPECT_EQ(r[1].spec_flags, 0x4u | ResTable_typeSpec::SPEC_PUBLIC);
  EXPECT_EQ(enc.encoder.pools().overflow().size(), 4u);  // just the reference
  EXPECT_FALSE(r[2].bits & kRecordMulti);  // bits 29 and 30 are not per configuration
}

// A type that the format cannot hold turns into a null value, and the data goes with it: 0x1234
// must read as 0, not survive under another type.
TEST(ResourceEntriesTest, UnstorableValueTypeBecomesNull) {
  TableBuilder table;
  table.AddPackage(kPkg, "p").AddType(1, "string", 1).AddConfig(DefaultConfig())
      .Simple(0, "a", 0x13, 0x1234);
  Encoded enc;
  Encode(table, &enc);
  EXPECT_EQ(enc.encoder.records().at(0).bits & 0xFF, Res_value::TYPE_NULL);
  EXPECT_EQ(enc.encoder.records().at(0).value, 0u);
}

// A type of `entries` entries in `configs` type chunks of every offset
// encoding, a configuration repeated, entries missing at random, simple,
// compact and bag values of several types.
TableBuilder RandomType(uint32_t seed, uint16_t entries, int configs) {
  // The fixed seed makes a failure repeatable.
  std::mt19937 rng(seed);
  TableBuilder table;
  auto& t = table.AddPackage(kPkg, "p").AddType(1, "integer", entries);
  // The encodings rotate with the configuration number, so the repeated configuration 3 uses the
  // dense form while its twin, configuration 1, uses 16-bit offsets.
  const OffsetEncoding encodings[] = {OffsetEncoding::kDense32, OffsetEncoding::kOffset16,
                                      OffsetEncoding::kSparse};
  const char* languages[] = {"fr", "de", "es", "it", "ja", "ko", "nl"};
  for (int c = 0; c < configs; ++c) {
    // Configuration 3 repeats configuration 1.
    const ResTable_config config =
        c == 0 ? DefaultConfig() : LocaleConfig(languages[(c == 3 ? 1 : c) % 7]);
    auto& cfg = t.AddConfig(config, encodings[c % 3]);
    for (uint16_t e = 0; e < entries; ++e) {
      // Leaves out about a third of the entries, independently for each type chunk, so resources
      // differ in the configurations that define them.
      if (rng() % 3 == 0) continue;
      switch (rng() % 4) {
        case 0:
          cfg.Simple(e, "k" + std::to_string(e), kInt, rng() % 100000);
          break;
        case 1:
          // The range runs past 65535, so some values fit in 16 bits and others do not.
          cfg.Compact(e, "k" + std::to_string(e), rng() % 2 ? kInt : kStr, rng() % 70000);
          break;
        case 2:
          cfg.Simple(e, "k" + std::to_string(e), kStr, rng() % 70000,
                     rng() % 2 ? ResTable_entry::FLAG_WEAK : 0);
          break;
        default:
          // Only four different bags are possible, so many are equal and have to be shared in the
          // bag pool.
          cfg.Bag(e, "k" + std::to_string(e), 0, {{0x01010001, kRef, static_cast<uint32_t>(0x7f020000u + rng() % 4)}});
          break;
      }
    }
  }
  return table;
}

// Full mode walks each type chunk's offset table in entry order, a block of
// entries at a time; partial mode looks each entry up in each type chunk.
// Both must encode every resource alike, whatever the order of the visits.
TEST(ResourceEntriesTest, WalkingTheOffsetTablesEqualsPerChunkLookups) {
  struct Case {
    const char* name;
    uint16_t entries;
    int configs;  // type chunks: 4096 / configs entries per block
    bool shuffled;  // visits out of entry order
  };
  const Case cases[] = {
      {"four chunks, two blocks", 300, 4, false},
      {"forty chunks, several blocks", 400, 40, false},
      {"visits out of order", 300, 7, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TableBuilder table = RandomType(7, c.entries, c.configs);
    std::vector<uint16_t> order(c.entries);
    for (uint16_t e = 0; e < c.entries; ++e) order[e] = e;
    // The order is shuffled once and used for both encoders, since the order of visits decides the
    // order of records and pool contents.
    if (c.shuffled) std::shuffle(order.begin(), order.end(), std::mt19937(11));
    Encoded walked, looked_up;
    // The two runs differ only in `walk`. Each loads its own copy of the table, so neither profits
    // from work done for the other.
    for (auto [out, walk] : {std::pair{&walked, true}, std::pair{&looked_up, false}}) {
      out->assets = MemoryBndAssets({{"resources.rtbl", table.Build()}});
      out->assets->EnsureFullBndLoaded();
      const LoadedRtbl& rtbl = *out->assets->GetLoadedRtbl();
      ASSERT_NE(out->encoder.EnsurePrecomputedTypeSpec(*rtbl.GetPackages()[0], 0, walk), nullptr);
      for (uint16_t e : order) {
        out->encoder.ProcessSingleResource(*out->assets, rtbl, kPkg, true, 1, e, DedupPolicy::kNone);
      }
    }
    // Keeps the comparison from passing on nearly empty output. With four type chunks an entry is
    // missing from all of them about once in 81, so far more than 270 of 300 should produce a
    // record.
    ASSERT_GT(walked.encoder.records().size(), c.entries * 9u / 10);
    ASSERT_EQ(walked.encoder.records().size(), looked_up.encoder.records().size());
    // The records are compared byte for byte, so a different order fails as well. They hold
    // offsets into the pools, which is why the pools must be equal too.
    EXPECT_EQ(memcmp(walked.encoder.records().data(), looked_up.encoder.records().data(),
                     walked.encoder.records().size() * sizeof(EntryRecord)),
              0);
    EXPECT_EQ(walked.encoder.pools().overflow().data(), looked_up.encoder.pools().overflow().data());
    EXPECT_EQ(walked.encoder.pools().config_sets().data(),
              looked_up.encoder.pools().config_sets().data());
    EXPECT_EQ(walked.encoder.bag_pool().data(), looked_up.encoder.bag_pool().data());
  }
}

// Makes the generation setter public, so a test can jump to the wrap instead of clearing the set
// four billion times.
class TestKeySet : public KeySet {
 public:
  using KeySet::set_generation;
};

TEST(KeySetTest, KeysAreFoundAgainAcrossGrowthUntilCleared) {
  TestKeySet keys;
  // Entry indices repeat under every type id: the type must tell them apart.
  for (uint32_t type = 1; type <= 20; ++type) {
    // Inserts 10000 keys in all to force the table to grow. Insert returns true only for a new
    // key, so a false result in the second pass means that the key was found again.
    for (uint32_t e = 0; e < 500; ++e) ASSERT_TRUE(keys.Insert(type << 16 | e));
  }
  for (uint32_t type = 1; type <= 20; ++type) {
    for (uint32_t e = 0; e < 500; ++e) ASSERT_FALSE(keys.Insert(type << 16 | e));
  }
  keys.Clear();
  EXPECT_TRUE(keys.Insert(0x10000));
  EXPECT_FALSE(keys.Insert(0x10000));
  // A wrapped generation empties the table rather than reviving old keys.
  keys.set_generation(0xFFFFFFFF);
  keys.Clear();
  EXPECT_TRUE(keys.Insert(0x20000));
  // A second wrap arrives at the same generation under which 0x20000 was inserted just now. Only a
  // table that was really emptied accepts the key as new.
  keys.set_generation(0xFFFFFFFF);
  keys.Clear();
  EXPECT_TRUE(keys.Insert(0x20000));
}

}  // namespace
}  // namespace korvane

namespace korvane {
namespace {

// The counterpart of FlagsOn, used to show that flagged items are dropped.
bool FlagsOff() { return false; }

// An attribute with only a type, or a type and an l10n item, fits in the record: bit 18 marks it
// as inline and bit 17 adds the l10n item. Any further item, such as a minimum, sends it to the
// bag pool.
TEST(ResourceEntriesBagTest, LonePlainAttributesAreStoredInline) {
  TableBuilder table;
  table.AddPackage(kPkg, "p").AddType(1, "attr", 3).AddConfig(DefaultConfig())
      .Bag(0, "a", 0, {{ResTable_map::ATTR_TYPE, kInt, 0x10}})
      .Bag(1, "b", 0, {{ResTable_map::ATTR_TYPE, kInt, 0x4}, {ResTable_map::ATTR_L10N, kInt, 1}})
      .Bag(2, "c", 0, {{ResTable_map::ATTR_TYPE, kInt, 0x4}, {ResTable_map::ATTR_MIN, kInt, 1}});
  Encoded enc;
  Encode(table, &enc);
  const auto& r = enc.encoder.records();
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].value, 0x10u);
  // Clears bits 11 to 16, where the entry's own flags are, so that only the type and the inline
  // marks are compared.
  EXPECT_EQ(r[0].bits & ~(0x3Fu << 11), kInt | 1u << 18);
  EXPECT_EQ(r[1].bits & ~(0x3Fu << 11), kInt | 1u << 18 | 1u << 17);
  // With a minimum it goes to the bag pool: the attribute format in bits 0-1.
  EXPECT_EQ(r[2].value & 3, 3u);
  EXPECT_FALSE(r[2].bits & (1u << 18));
  EXPECT_EQ(enc.encoder.bag_pool().size(), 8u);  // summary and minimum
}

// "S" has the same bag in both configurations and "P" differs from it only in the parent. Three
// bags go in and two are stored, which shows that equal bags are shared and that the parent is
// part of what must be equal.
TEST(ResourceEntriesBagTest, StylesInSeveralConfigurationsReferToPooledBags) {
  TableBuilder table;
  auto& t = table.AddPackage(kPkg, "p").AddType(1, "style", 2);
  const std::vector<restest::BagItem> items = {{0x01010001, kRef, 0x7f020000},
                                               {0x01010002, kStr, 3}};
  t.AddConfig(DefaultConfig()).Bag(0, "S", 0x7f010001, items).Bag(1, "P", 0, items);
  t.AddConfig(LocaleConfig("fr")).Bag(0, "S", 0x7f010001, items);  // the same bag
  Encoded enc;
  Encode(table, &enc);
  const auto& r = enc.encoder.records();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].value, 0u);  // generic, at offset 0
  EXPECT_EQ(r[0].bits & 0xFF, 3u);  // references and strings
  EXPECT_TRUE(r[0].bits & kRecordMulti);
  EXPECT_EQ(Block(enc.encoder, r[0], 6), (std::vector<uint8_t>{0, 0, 0, 0, 0, 0}));  // ref 0 again
  // 8-byte header, 2 names, 2 values; the second bag has no parent.
  EXPECT_EQ(enc.encoder.bag_pool().size(), 24u + 24u);
  // The low two bits of a bag value give the format, 0 for generic, and the rest is the offset, a
  // multiple of 4. So 24 is a generic bag at byte 24, right behind the first.
  EXPECT_EQ(r[1].value, 24u);
}

TEST(ResourceEntriesBagTest, FlaggedItemsDropWhenReadWriteFlagsAreOff) {
  TableBuilder table;
  table.AddFlag(1, "f");
  table.AddPackage(kPkg, "p").AddType(1, "style", 1).AddConfig(DefaultConfig())
      .Bag(0, "S", 0, {{0x01010001, kInt, 1}, {0x01010002, kInt, 2, restest::FlagRef(1)}}, true);
  // The flag itself is enabled in both rounds. Only the predicate given to the encoder changes, so
  // the missing item must be its doing.
  for (bool on : {false, true}) {
    auto assets = MemoryBndAssets({{"resources.rtbl", table.Build()}}, [](auto& flags) {
      for (auto& f : flags) f.second.status = FeatureFlagStatus::Enabled;
    });
    assets->ResolveFlags();
    ResourceEncoder encoder(on ? FlagsOn : FlagsOff);
    const LoadedRtbl& rtbl = *assets->GetLoadedRtbl();
    encoder.EnsurePrecomputedTypeSpec(*rtbl.GetPackages()[0], 0, true);
    encoder.ProcessSingleResource(*assets, rtbl, kPkg, true, 1, 0, DedupPolicy::kByKey);
    encoder.ProcessSingleResource(*assets, rtbl, kPkg, true, 1, 0, DedupPolicy::kByKey);
    ASSERT_EQ(encoder.records().size(), 1u);  // the second was a repeated key
    // Generic, class 16: parent, count, then names and values.
    uint16_t count;
    // The bag is the first in the pool, so its 16-bit count follows the 4-byte parent at offset 4.
    // The count must leave out the dropped item, or the names and values behind it would be
    // misread.
    memcpy(&count, encoder.bag_pool().data().data() + 4, 2);
    EXPECT_EQ(count, on ? 2 : 1) << on;
  }
}

}  // namespace
}  // namespace korvane

namespace korvane {
namespace {

// Both items have the same type, which would normally give the bag a one-type class. The type 0x40
// cannot be such a class, so the class is 0 and each item keeps its own type byte.
TEST(ResourceEntriesBagTest, UnstorableItemTypesMakeAMixedBagRatherThanATruncatedClass) {
  TableBuilder table;
  table.AddPackage(kPkg, "p").AddType(1, "array", 1).AddConfig(DefaultConfig())
      .Bag(0, "a", 0, {{ResTable_map::ATTR_MIN, 0x40, 1}, {ResTable_map::ATTR_MAX, 0x40, 2}});
  Encoded enc;
  Encode(table, &enc);
  const EntryRecord& r = enc.encoder.records().at(0);
  EXPECT_EQ(r.bits & 0xFF, 0u);
  EXPECT_EQ(r.value & 3, 1u);  // an array
  // u16 count, two type bytes, then the values.
  EXPECT_EQ(std::vector<uint8_t>(enc.encoder.bag_pool().data().begin(),
                                 enc.encoder.bag_pool().data().begin() + 4),
            (std::vector<uint8_t>{2, 0, 0x40, 0x40}));
}

}  // namespace
}  // namespace korvane

namespace korvane {
namespace {

// Two chunks of package kPkg both carry type 2 (the second through a type-id
// offset of 1), and a chunk of another package does too; only chunks of the
// same package merge their type-spec flags.
std::shared_ptr<BndAssets> MergedChunks() {
  TableBuilder table;
  auto& a = table.AddPackage(kPkg, "p").AddType(2, "string", 2);
  // The flag values share no bits, so a wrong merge shows which chunk it came from: a 0x8 in a
  // result could only stem from the other package.
  a.spec_flags() = {0x1, 0x0};
  a.AddConfig(DefaultConfig()).Simple(0, "a", kStr, 10).Simple(1, "b", kStr, 11);
  auto& b = table.AddPackage(kPkg, "p", 1).AddType(2, "string", 1);
  b.spec_flags() = {0x4 | ResTable_typeSpec::SPEC_PUBLIC};
  b.AddConfig(DefaultConfig()).Simple(0, "a", kStr, 20);
  auto& other = table.AddPackage(0x02, "q").AddType(2, "string", 2);
  other.spec_flags() = {0x8, 0x8};
  other.AddConfig(DefaultConfig()).Simple(0, "a", kStr, 30).Simple(1, "b", kStr, 31);
  auto assets = MemoryBndAssets({{"resources.rtbl", table.Build()}});
  assets->EnsureFullBndLoaded();
  return assets;
}

// Whether a repeated key is dropped depends on the policy of the call. Under kByKey the first
// visit wins, even when the second one reaches the key through another chunk with a different
// value.
TEST(ResourceEntriesTest, RepeatedKeysAreDroppedOnlyUnderKeyDeduplication) {
  auto assets = MergedChunks();
  const LoadedRtbl& rtbl = *assets->GetLoadedRtbl();
  struct Visit {
    size_t chunk;
    uint16_t entry;
  };
  struct Case {
    const char* name;
    DedupPolicy policy;
    std::vector<Visit> visits;
    bool reset_between;  // a new package between the two halves
    std::vector<uint32_t> values;  // of the records, in order
  };
  const Case cases[] = {
      {"the same resource twice", DedupPolicy::kByKey, {{0, 0}, {0, 0}}, false, {10}},
      {"the same resource twice, no de-duplication", DedupPolicy::kNone, {{0, 0}, {0, 0}}, false,
       {10, 10}},
      {"two resources", DedupPolicy::kByKey, {{0, 0}, {0, 1}}, false, {10, 11}},
      {"one key in two chunks: the first visit wins", DedupPolicy::kByKey, {{1, 0}, {0, 0}}, false,
       {20}},
      // The records start over too: without the reset of the keys there would be none.
      {"a reset (the next package) forgets the keys", DedupPolicy::kByKey, {{0, 0}, {0, 0}}, true,
       {10}},
  };
  for (const Case& c : cases) {
    ResourceEncoder encoder(FlagsOn);
    for (size_t i = 0; i < c.visits.size(); ++i) {
      // For two visits the midpoint is before the second one, so the reset separates them.
      if (c.reset_between && i == c.visits.size() / 2) encoder.Reset();
      const LoadedPackage& chunk = *rtbl.GetPackages()[c.visits[i].chunk];
      // Repeated before each visit, because the chunk may have changed or the encoder may just
      // have been reset.
      ASSERT_NE(encoder.EnsurePrecomputedTypeSpec(chunk, 1, false), nullptr) << c.name;
      encoder.ProcessSingleResource(*assets, rtbl, kPkg, false, 2, c.visits[i].entry, c.policy);
    }
    std::vector<uint32_t> values;
    for (const EntryRecord& r : encoder.records()) values.push_back(r.value);
    EXPECT_EQ(values, c.values) << c.name;
  }
}

// A package split over several chunks may describe one entry in more than one, so the flags are
// joined whichever chunk supplies the value. An entry past the end of the other chunk's shorter
// list keeps its own flags.
TEST(ResourceEntriesTest, MergedChunksOrTheirSpecFlagsTogether) {
  auto assets = MergedChunks();
  const LoadedRtbl& rtbl = *assets->GetLoadedRtbl();
  struct Case {
    const char* name;
    size_t chunk;
    bool single_chunk;
    uint16_t entry;
    uint32_t spec_flags;
    bool multi;  // configuration-dependent flags need a set even for one configuration
  };
  const Case cases[] = {
      {"one chunk: its own flags", 0, true, 0, 0x1, true},
      {"merged: both chunks of the package", 0, false, 0, 0x1 | 0x4 | ResTable_typeSpec::SPEC_PUBLIC,
       true},
      {"merged, from the second chunk", 1, false, 0, 0x1 | 0x4 | ResTable_typeSpec::SPEC_PUBLIC,
       true},
      {"merged: an entry beyond the other chunk's count", 0, false, 1, 0x0, false},
  };
  for (const Case& c : cases) {
    ResourceEncoder encoder(FlagsOn);
    // A new encoder for each row, so no merged flags, keys or pool contents carry over from the
    // row before.
    ASSERT_NE(encoder.EnsurePrecomputedTypeSpec(*rtbl.GetPackages()[c.chunk], 1, true), nullptr);
    encoder.ProcessSingleResource(*assets, rtbl, kPkg, c.single_chunk, 2, c.entry,
                                  DedupPolicy::kByKey);
    ASSERT_EQ(encoder.records().size(), 1u) << c.name;
    const EntryRecord& r = encoder.records()[0];
    EXPECT_EQ(r.spec_flags, c.spec_flags) << c.name;
    EXPECT_EQ((r.bits & kRecordMulti) != 0, c.multi) << c.name;
    if (c.multi) {
      // The set of the one configuration carries the flags without bit 30.
      const auto& sets = encoder.pools().config_sets().data();
      uint32_t set;
      // The overflow block starts with the set reference. Its bits from 14 up give the set's
      // position in 4-byte units, so doubling them gives an index into the 16-bit words.
      memcpy(&set, encoder.pools().overflow().data().data() + r.config_or_overflow * 4, 4);
      // The word after the set's first holds the low half of the flags and the next one the high
      // half. For the merged entry they are 0x5 and 0, since SPEC_PUBLIC is kept only in the
      // record.
      EXPECT_EQ(sets.at(2 * (set >> 14) + 1) | uint32_t{sets.at(2 * (set >> 14) + 2)} << 16,
                c.spec_flags & ~ResTable_typeSpec::SPEC_PUBLIC)
          << c.name;
    }
  }
}

}  // namespace
}  // namespace korvane
