/*
 * Tests the handler that turns a package's resource table into a cache payload, and the view that
 * reads the payload back. Most tests write a package into a temporary directory, run the handler
 * through a writer and a context, and keep the result code, payload bytes and skip warnings. The
 * payload is then decoded and compared, resource by resource, with what the ordinary loader holds
 * for the same table bytes. Other tests assemble or damage payload bytes directly to check limits,
 * alignment and refusal. Test properties are global state that can select full or partial mode, so
 * a test's settings must not outlive it.
 */
#include "rescache/resource_chunk_handler.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>

#include <map>
#include <set>
#include <sstream>

#include "bag_parse.h"
#include "bnd_cache/cache_writer.h"
#include "bnd_cache/context_types.h"
#include "bnd_cache_testing/temp_dir.h"
#include "korvane/properties_test.h"
#include "korvanefw/resource_cache_view.h"
#include "korvanefw_testing/package.h"
#include "log/log_test.h"
#include "payload_layout.h"
#include "rescache_testing/sample_tables.h"

namespace korvane {
namespace {

using bndcache::BndCacheWriter;
using bndcache::ChunkOperationContext;
using bndcache::ChunkType;
using bndcache::testing::TempDir;
using restest::DefaultConfig;
using restest::TableBuilder;
using View = BndAssets::ResourceCacheView;

constexpr uint8_t kPkg = restest::kSamplePackageId;

// Sets the status of two flags by name and leaves others as they were. Build and LoaderOf both use
// it, so the cached table and the loaded table are resolved alike; with different resolvers the
// value comparisons could fail for flagged resources.
void Resolve(std::unordered_map<uint32_t, FeatureFlagProperties>& flags) {
  for (auto& [index, p] : flags) {
    if (p.name == "com.example.flags.shiny") p.status = FeatureFlagStatus::Enabled;
    if (p.name == "com.example.flags.legacy") p.status = FeatureFlagStatus::Disabled;
  }
}

// The outcome of one handler run. A result of 0 does not mean that a cache was written: a skipped
// table also gives 0, and then only the empty payload and the warning tell the two apart.
struct Built {
  int result = 0;
  std::string payload;
  std::vector<std::string> warnings;
};

class ResourceChunk : public ::testing::Test {
 protected:
  // Properties outlive the fixture, so a "false" left by one test would switch later tests that
  // pass no option to partial mode.
  void TearDown() override { korvane_test_clear_properties(); }

  // Writes the package and runs the handler over it, as a batch worker does.
  Built Build(const std::map<std::string, std::string>& files, std::optional<bool> full,
              const std::string& name = "app.bnd", FeatureFlagResolver resolver = Resolve) {
    // The file name matters beyond locating the package: the mode test passes "framework-res.bnd"
    // to get a full cache where "a.bnd" gives a partial one.
    const std::string path = dir_.Join(name);
    EXPECT_TRUE(restest::WritePackage(path, files));
    struct stat st;
    EXPECT_EQ(stat(path.c_str(), &st), 0);
    BndCacheWriter writer(path, "x.cache", st, -1);
    ChunkOperationContext context;
    // An empty resolver or an absent option leaves its entry out of the context altogether. With
    // no ResourceCacheOptions the handler falls back to the properties and the package itself to
    // choose the mode.
    if (resolver) context.Add(std::move(resolver));
    if (full) context.Add(ResourceCacheOptions{*full});
    // The capture has to exist before WriteChunk runs, or the warnings would be missed.
    logtest::LogCapture log;
    Built built;
    built.result = handler_.WriteChunk(writer, context);
    const auto chunk = writer.GetChunk(ChunkType::kResourceCache);
    built.payload.assign(chunk.begin(), chunk.end());
    for (const logtest::Record& r : log.records()) {
      // Other log lines are dropped, so a test can require exactly one skip warning without
      // depending on unrelated messages.
      if (r.message.starts_with("Skipping resource cache")) built.warnings.push_back(r.message);
    }
    return built;
  }
  // Builds a package that holds only the table, with no manifest. It asks for full mode by
  // default, so neither properties nor the missing manifest decide the mode.
  Built BuildTable(const TableBuilder& table, std::optional<bool> full = true) {
    return Build({{"resources.rtbl", table.Build()}}, full);
  }

  TempDir dir_;
  // One handler serves all the Build calls of a test, so tests that loop over cases also check
  // that nothing from one package leaks into the next payload.
  ResourceChunkHandler handler_;
};

// Borrows the string's bytes without copying, so the string must outlive the span and its users.
std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Reads a 32-bit field in host byte order. The memcpy allows any alignment, but nothing checks the
// bounds: the payload must hold at least at + 4 bytes.
uint32_t Field32(const std::string& payload, size_t at) {
  uint32_t v;
  memcpy(&v, payload.data() + at, 4);
  return v;
}

// Reduces bag items to name, type and data, the three fields that the comparison is about, in a
// form that compares by value. Order is kept, so a reordered bag counts as different.
std::vector<std::tuple<uint32_t, uint8_t, uint32_t>> Items(const std::vector<ResTable_map>& items) {
  std::vector<std::tuple<uint32_t, uint8_t, uint32_t>> out;
  for (const ResTable_map& m : items) out.emplace_back(m.name, m.value.dataType, m.value.data);
  return out;
}

// What the loader holds for one resource in one configuration, against what
// the view decodes for it.
void ExpectSameValue(const BndAssets& assets, const View& view, const View::Entry& cached,
                     const View::Value& value, const ResTable_entry* entry, const std::string& where) {
  SCOPED_TRACE(where);
  // A fatal assertion in a helper leaves only the helper, so the caller goes on with the next
  // configuration.
  ASSERT_FALSE(value.placeholder);
  if (!entry->is_complex()) {
    uint8_t type;
    uint32_t data;
    // A compact entry has no Res_value behind it. Its type is the upper byte of the flags and its
    // data lies in the entry itself: flags of 0x1008 give type 0x10.
    if (entry->is_compact()) {
      type = static_cast<uint8_t>(entry->flags() >> 8);
      data = entry->compact.data;
    } else {
      Res_value v;
      // The value follows the entry header, whose length is read from the entry rather than taken
      // from sizeof. Copying it out avoids an unaligned read.
      memcpy(&v, reinterpret_cast<const uint8_t*>(entry) + entry->full.size, sizeof v);
      type = v.dataType;
      data = v.data;
    }
    EXPECT_EQ(value.type, type);
    EXPECT_EQ(value.data, data);
    return;
  }
  std::vector<uint8_t> marks;
  ParsedBag bag;
  ASSERT_TRUE(ParseBagEntry(assets, entry, &marks, &bag));
  // An inline attribute has no bag to decode: the view's value carries the type and data of the
  // first item. A second item is expected only when the l10n mark is set.
  if (cached.inline_attribute) {
    ASSERT_EQ(bag.items.size(), cached.inline_l10n ? 2u : 1u);
    EXPECT_EQ(value.type, bag.items[0].value.dataType);
    EXPECT_EQ(value.data, bag.items[0].value.data);
    return;
  }
  const View::Bag decoded = view.DecodeBag(value.data, value.type);
  EXPECT_EQ(decoded.parent, bag.parent);
  // The type of a bag value is a class for its items. Classes 0 and 3 allow items of different
  // types (3 is references mixed with strings), so only other classes promise one type throughout.
  if (value.type != 0 && value.type != 3) {
    // One type for every item: the class.
    for (const ResTable_map& m : bag.items) EXPECT_EQ(m.value.dataType, value.type);
  }
  EXPECT_EQ(Items(decoded.items), Items(bag.items));
}

// Every resource of the loaded table, in every configuration that defines
// it, decodes through the view to the loader's value.
void ExpectViewMatchesLoader(const BndAssets& assets, const View& view, const std::set<uint32_t>* only) {
  // Walks the loader's table rather than the view, so a resource missing from the cache is
  // noticed. A null `only` expects every defined resource; otherwise just the listed keys may be
  // present.
  const LoadedRtbl& table = *assets.GetLoadedRtbl();
  std::set<uint32_t> seen;
  for (const auto& chunk : table.GetPackages()) {
    for (size_t t = 0; t < chunk->TypeSpecSlots(); ++t) {
      const TypeSpec* spec = chunk->GetTypeSpecByTypeIndex(t);
      if (spec == nullptr) continue;
      // Type ids are one-based and shifted by the chunk's offset: slot 0 of a chunk with offset
      // 199 is type 200.
      const uint32_t type_id = static_cast<uint32_t>(t + chunk->GetTypeIdOffset() + 1);
      for (uint32_t e = 0; e < spec->entry_count(); ++e) {
        // The key leaves out the package id: type 1, entry 2 gives 0x010002.
        const uint32_t key = type_id << 16 | e;
        std::vector<std::pair<const ResTable_type*, const ResTable_entry*>> defined;
        for (const ResTable_type* type : spec->type_entries) {
          if (const ResTable_entry* entry = LoadedPackage::GetEntry(type, e)) defined.emplace_back(type, entry);
        }
        const std::optional<uint32_t> index = view.FindEntry(key);
        // An entry that no configuration defines must be absent from the view, just like one
        // outside the requested set.
        if (defined.empty() || (only && !only->contains(key))) {
          EXPECT_FALSE(index.has_value()) << std::hex << key;
          continue;
        }
        ASSERT_TRUE(index.has_value()) << std::hex << key;
        seen.insert(key);
        const View::Entry cached = view.GetEntry(*index);
        EXPECT_EQ(cached.key, key);
        EXPECT_EQ(cached.spec_public, (spec->GetFlagsForEntryIndex(e) & ResTable_typeSpec::SPEC_PUBLIC) != 0);
        // The view has one key string for each resource, however many configurations define it,
        // and it must be that of the first definition.
        EXPECT_EQ(cached.key_string, defined[0].second->key());
        // The loop below only shows that each definition has a match. Comparing the counts first
        // also rules out surplus cached values.
        ASSERT_EQ(cached.values.size(), defined.size()) << std::hex << key;
        for (const auto& defined_in : defined) {
          const ResTable_type* type = defined_in.first;
          const ResTable_entry* entry = defined_in.second;
          auto match = std::find_if(cached.values.begin(), cached.values.end(), [&](const View::Value& v) {
            // All bytes of the configuration must agree. A looser match could pair a value with a
            // similar configuration and hide a wrong index.
            return memcmp(&view.config(v.config), &type->config, sizeof(ResTable_config)) == 0;
          });
          ASSERT_NE(match, cached.values.end()) << std::hex << key;
          std::ostringstream where;
          where << std::hex << "resource 0x" << key << " config " << match->config;
          ExpectSameValue(assets, view, cached, *match, entry, where.str());
        }
      }
    }
  }
  // Closes the other direction: each visited key was found, so equal counts mean that the view
  // holds no entry unknown to the table.
  EXPECT_EQ(seen.size(), view.entry_count());
}

// Loads the same table bytes from memory and resolves flags as Build does by default, which gives
// the reference side of the comparisons.
std::shared_ptr<BndAssets> LoaderOf(const std::string& table_bytes) {
  auto assets = restest::MemoryBndAssets({{"resources.rtbl", table_bytes}}, Resolve);
  assets->EnsureFullBndLoaded();
  assets->ResolveFlags();
  return assets;
}

TEST_F(ResourceChunk, FullCacheDecodesToWhatTheLoaderReports) {
  const std::map<std::string, std::string> files = restest::SamplePackageFiles();
  const Built built = Build(files, true);
  ASSERT_EQ(built.result, 0);
  ASSERT_FALSE(built.payload.empty());
  auto assets = LoaderOf(files.at("resources.rtbl"));
  auto view = View::Create(Bytes(built.payload), assets->GetOrOpenResourcesAsset(), false);
  ASSERT_NE(view, nullptr);
  EXPECT_TRUE(view->full());
  EXPECT_EQ(view->package_id(), kPkg);
  EXPECT_EQ(view->package_name(), "com.example.app");
  ExpectViewMatchesLoader(*assets, *view, nullptr);

  // The mipmap configurations come last.
  EXPECT_EQ(view->non_mipmap_configs() + 2u, view->config_count());
  std::vector<std::tuple<uint32_t, uint32_t, std::string>> flags;
  // The expected triples are index, status and name: the flag that Resolve enables is stored with
  // status 0, the disabled one with 1.
  view->ForEachFlag([&](uint32_t i, uint32_t s, std::string_view n) { flags.emplace_back(i, s, n); });
  EXPECT_EQ(flags, (std::vector<std::tuple<uint32_t, uint32_t, std::string>>{
                       {1, 0, "com.example.flags.shiny"}, {2, 1, "com.example.flags.legacy"}}));
  std::vector<std::pair<std::string, uint32_t>> dynamic;
  view->ForEachDynamicPackage([&](std::string_view n, uint32_t id) { dynamic.emplace_back(n, id); });
  EXPECT_EQ(dynamic, (std::vector<std::pair<std::string, uint32_t>>{{"com.example.shared", 2}}));
  std::vector<uint32_t> overlaid;
  view->ForEachOverlayable([&](uint32_t record, std::string_view name, std::string_view actor, uint32_t) {
    EXPECT_EQ(name, "Theme");
    EXPECT_EQ(actor, "overlay://theme");
    // View keys have no package byte, so it is put back before comparing with full ids: 0x7f and
    // key 0x010002 make 0x7f010002.
    overlaid.push_back(uint32_t{kPkg} << 24 | view->GetEntry(record).key);
  });
  // Vectors are compared, so the members must also be visited in the expected order.
  EXPECT_EQ(overlaid, restest::SampleOverlayableIds());
  // The pool has to be loaded before it can be asked for its size.
  ASSERT_TRUE(view->EnsureGlobalStringPoolLoaded());
  EXPECT_EQ(view->global_string_pool()->size(), assets->GetLoadedRtbl()->GetStringPool()->size());
}

TEST_F(ResourceChunk, PartialCacheHoldsTheLinkedIdsAndOverlayableMembers) {
  // With no option in the context, this property alone turns the sample package, which is
  // otherwise cached in full, into a partial one.
  korvane_test_set_property("debug.bnd_cache.full_resource_cache", "false");
  const std::map<std::string, std::string> files = restest::SamplePackageFiles();
  const Built built = Build(files, std::nullopt);
  ASSERT_EQ(built.result, 0);
  auto assets = LoaderOf(files.at("resources.rtbl"));
  auto view = View::Create(Bytes(built.payload), assets->GetOrOpenResourcesAsset(), false);
  ASSERT_NE(view, nullptr);
  EXPECT_FALSE(view->full());
  std::set<uint32_t> expected;
  // Masking drops the package byte, so 0x7f010002 becomes the view key 0x010002. An id that is
  // both linked and overlayable falls together in the set.
  for (uint32_t id : restest::SampleLinkedIds()) expected.insert(id & 0xFFFFFF);
  for (uint32_t id : restest::SampleOverlayableIds()) expected.insert(id & 0xFFFFFF);
  std::set<uint32_t> cached;
  for (uint32_t i = 0; i < view->entry_count(); ++i) cached.insert(view->GetEntry(i).key);
  EXPECT_EQ(cached, expected);
  // Passing the expected keys also demands that every other defined resource cannot be found.
  ExpectViewMatchesLoader(*assets, *view, &expected);
}

TEST_F(ResourceChunk, ModeFollowsOptionsPropertiesAndThePackage) {
  struct Case {
    const char* what;
    std::optional<bool> option;
    const char* persist;  // persist.debug.bnd_cache.full_resource_cache
    const char* debug;    // debug.bnd_cache.full_resource_cache
    std::string package;
    std::string path;
    bool manifest;
    bool full;
  };
  // The rows show the precedence: the option beats both properties and the persistent property
  // beats the debug one. With debug "false", the framework's name or path, or a missing manifest,
  // still yields a full cache.
  const Case cases[] = {
      {"defaults", std::nullopt, nullptr, nullptr, "com.example.app", "a.bnd", true, true},
      {"debug off", std::nullopt, nullptr, "false", "com.example.app", "a.bnd", true, false},
      {"persist wins", std::nullopt, "true", "false", "com.example.app", "a.bnd", true, true},
      {"option wins", false, "true", "true", "com.example.app", "a.bnd", true, false},
      {"framework name", std::nullopt, nullptr, "false", "korvane", "a.bnd", true, true},
      {"framework path", std::nullopt, nullptr, "false", "com.example.app", "framework-res.bnd", true, true},
      {"no manifest", std::nullopt, nullptr, "false", "com.example.app", "a.bnd", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // TearDown runs once per test, not once per row, so each row has to start without the previous
    // row's properties.
    korvane_test_clear_properties();
    if (c.persist) korvane_test_set_property("persist.debug.bnd_cache.full_resource_cache", c.persist);
    if (c.debug) korvane_test_set_property("debug.bnd_cache.full_resource_cache", c.debug);
    std::map<std::string, std::string> files = restest::SamplePackageFiles(0, c.package);
    if (!c.manifest) files.erase("KorvaneManifest.xml");
    const Built built = Build(files, c.option, c.path);
    ASSERT_EQ(built.result, 0);
    ASSERT_GE(built.payload.size(), kResourceCacheHeaderSize);
    // Bit 0 of payload byte 43 records full mode. The other bits are masked off so that they
    // cannot affect the result.
    EXPECT_EQ(built.payload[43] & 1, c.full ? 1 : 0);
  }
}

// A manifest with a split attribute forces a full cache although the property asks for a partial
// one. Without the attribute, the "debug off" row above gets a partial cache.
TEST_F(ResourceChunk, SplitOrOverlayManifestCachesEverything) {
  korvane_test_set_property("debug.bnd_cache.full_resource_cache", "false");
  std::map<std::string, std::string> files = restest::SamplePackageFiles();
  files["KorvaneManifest.xml"] =
      restest::XmlBuilder().Start("manifest", {restest::XmlAttr("split")}).End().Build();
  const Built built = Build(files, std::nullopt);
  ASSERT_EQ(built.result, 0);
  EXPECT_EQ(built.payload[43] & 1, 1);
}

// A table of `chunks` package chunks of one package, each with its own type.
TableBuilder ManyChunks(unsigned chunks) {
  TableBuilder table;
  for (unsigned i = 0; i < chunks; ++i) {
    // Ids run from 1 to 255 and then wrap: chunk 199 gets type 200, and chunk 255, the 256th, gets
    // type 1 again. The offset of type_id - 1 is what makes each chunk begin at its own type.
    const auto type_id = static_cast<uint8_t>(i % 255 + 1);
    table.AddPackage(kPkg, "p", static_cast<uint8_t>(type_id - 1))
        .AddType(type_id, "t", 1)
        .AddConfig(DefaultConfig())
        .Simple(0, "k", Res_value::TYPE_INT_DEC, i);
  }
  return table;
}

// Running into a format limit is not an error: the handler returns 0, writes no payload and logs
// one warning that names the limit.
TEST_F(ResourceChunk, FormatLimitsSkipTheChunkWithAWarning) {
  TableBuilder duplicated;
  for (int i = 0; i < 2; ++i) {
    duplicated.AddPackage(kPkg, "p").AddType(1, "t", 1).AddConfig(DefaultConfig()).Simple(0, "k", 16, 1);
  }
  TableBuilder renamed;
  // Both chunks have the same package id and differ only in name, and their types do not collide,
  // so the name alone must cause the skip.
  renamed.AddPackage(kPkg, "p").AddType(1, "t", 1).AddConfig(DefaultConfig()).Simple(0, "k", 16, 1);
  renamed.AddPackage(kPkg, "q").AddType(2, "u", 1).AddConfig(DefaultConfig()).Simple(0, "k", 16, 1);
  // 16385 distinct sets of configuration-dependent flags: one past the
  // 14-bit set ordinal.
  TableBuilder capacity;
  auto& type = capacity.AddPackage(kPkg, "p").AddType(1, "t", 16385);
  auto& config = type.AddConfig(DefaultConfig());
  for (uint32_t e = 0; e < 16385; ++e) {
    // The flags run from 1 to 16385 and never repeat, so no two entries can share a set. Starting
    // at 0 would lose one, because an entry without configuration-dependent flags and with a
    // single value needs no set.
    type.spec_flags()[e] = e + 1;
    config.Simple(static_cast<uint16_t>(e), "k", 16, e);
  }
  struct Case {
    const char* what;
    const TableBuilder* table;
    std::string warning;
  };
  // The rows hold pointers to the tables, so this one needs a name and a lifetime beyond the loop.
  const TableBuilder too_many = ManyChunks(256);
  const Case cases[] = {
      {"256 package chunks", &too_many, "256 package chunks exceed the sub-package limit"},
      {"type twice", &duplicated, "type 0x1 is defined by several package chunks"},
      {"another package", &renamed, "package chunk 'q' (0x7f) differs from primary package 'p' (0x7f)"},
      {"capacity", &capacity, "Skipping resource cache: format capacity limit exceeded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Built built = BuildTable(*c.table);
    EXPECT_EQ(built.result, 0);
    EXPECT_TRUE(built.payload.empty());
    ASSERT_EQ(built.warnings.size(), 1u);
    EXPECT_NE(built.warnings[0].find(c.warning), std::string::npos) << built.warnings[0];
  }
}

// The largest accepted count, one below the rejected 256. Chunk 199 carries type 200, and
// sub-package 7 starts at type 8, hence its offset of 7.
TEST_F(ResourceChunk, MergesUpTo255PackageChunks) {
  const TableBuilder table = ManyChunks(255);
  const Built built = BuildTable(table);
  ASSERT_EQ(built.result, 0);
  EXPECT_TRUE(built.warnings.empty());
  auto assets = LoaderOf(table.Build());
  auto view = View::Create(Bytes(built.payload), assets->GetOrOpenResourcesAsset(), false);
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view->package_chunks(), 255u);
  EXPECT_EQ(view->sub_package_of_type(200), 199);
  EXPECT_EQ(view->sub_package_type_id_offset(7), 7);
  ExpectViewMatchesLoader(*assets, *view, nullptr);
}

// A package without a table is a normal case and returns 0 with nothing written, while a table or
// archive that cannot be parsed returns -EINVAL.
TEST_F(ResourceChunk, PackageWithoutTableOrUnreadableTable) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> files;
    int result;
  };
  const Case cases[] = {
      {"no table", {{"KorvaneManifest.xml", "x"}}, 0},
      {"malformed table", {{"resources.rtbl", std::string(64, '\x7f')}}, -EINVAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Built built = Build(c.files, true);
    EXPECT_EQ(built.result, c.result);
    EXPECT_TRUE(built.payload.empty());
  }
  // Not an archive at all.
  const std::string path = dir_.Join("junk.bnd");
  ASSERT_TRUE(restest::WritePackage(path, {}));
  // Three bytes are too few for any archive. The stat comes afterwards, so the writer sees the
  // size of the truncated file.
  ASSERT_EQ(truncate(path.c_str(), 3), 0);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  BndCacheWriter writer(path, "j.cache", st, -1);
  ChunkOperationContext context;
  EXPECT_EQ(handler_.WriteChunk(writer, context), -EINVAL);
}

TEST_F(ResourceChunk, ReusesTheArchiveTheZipHandlerLeft) {
  for (const bool with_table : {true, false}) {
    SCOPED_TRACE(with_table);
    std::map<std::string, std::string> files = restest::SamplePackageFiles();
    if (!with_table) files.erase("resources.rtbl");
    const std::string path = dir_.Join("parked.bnd");
    ASSERT_TRUE(restest::WritePackage(path, files));
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    ZipArchiveHandle archive = nullptr;
    ASSERT_EQ(OpenArchive(path.c_str(), &archive), 0);
    ChunkOperationContext context;
    // The context takes ownership of the archive here, so the test does not close it.
    context.Add(bndcache::ZipArchivePtr(archive));
    // The package file is gone: only the parked archive can be read.
    ASSERT_EQ(unlink(path.c_str()), 0);
    BndCacheWriter writer(path, "p.cache", st, -1);
    EXPECT_EQ(handler_.WriteChunk(writer, context), 0);
    // The payload comes from the parked archive when that has a table. Without one the handler
    // still returns 0 and leaves the chunk empty.
    EXPECT_EQ(writer.GetChunk(ChunkType::kResourceCache).empty(), !with_table);
    // The handler borrows the archive and must leave it in the context afterwards, with or without
    // a table.
    EXPECT_NE(context.FindLocal<bndcache::ZipArchivePtr>(), nullptr);
  }
}

TEST_F(ResourceChunk, EveryPayloadOffsetIsCheckedAgainst32Bits) {
  struct Case {
    const char* what;
    PayloadSizes sizes;
    bool fits;
  };
  // Starts each row from the same small sizes with a three-byte name, so a row differs only in
  // what its lambda sets.
  auto with = [](auto set) {
    PayloadSizes s;
    s.name_length = 3;
    set(s);
    return s;
  };
  const uint64_t k4G = uint64_t{1} << 32;
  // Sizes are 64-bit so that sums can pass 4 GiB without wrapping. A count of k4G + 1 would look
  // like 1 if cut to 32 bits, while k4G / 8 entries is a count that fits, so there only the bytes
  // of the records can exceed the limit.
  const Case cases[] = {
      {"small", with([](PayloadSizes&) {}), true},
      {"bag pool of 4 GiB", with([&](PayloadSizes& s) { s.bag_pool = k4G; }), false},
      {"entries whose records pass 4 GiB", with([&](PayloadSizes& s) { s.entries = k4G / 8; }), false},
      {"entry count beyond 32 bits", with([&](PayloadSizes& s) { s.entries = k4G + 1; }), false},
      {"dynamic map past the end", with([&](PayloadSizes& s) { s.overflow = k4G - 200; s.dynamic = 400; }), false},
      {"padding past the end", with([&](PayloadSizes& s) { s.overflow = k4G - 90; }), false},
      {"last byte fits", with([&](PayloadSizes& s) { s.overflow = 0xFFFFFF00u - 96; }), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string warning;
    const auto layout = LayoutPayload(c.sizes, &warning);
    EXPECT_EQ(layout.has_value(), c.fits);
    if (!c.fits) {
      EXPECT_TRUE(warning.starts_with("Skipping resource cache")) << warning;
    }
  }
}

TEST_F(ResourceChunk, SectionsAreAlignedAndGapsZero) {
  const Built built = Build(restest::SamplePackageFiles(), true);
  ASSERT_EQ(built.result, 0);
  EXPECT_EQ(built.payload.size() % 8, 0u);
  // Each listed field is the offset of a section. An offset of 0 passes as well.
  for (size_t field : {28, 44, 48, 52, 56, 60, 64}) EXPECT_EQ(Field32(built.payload, field) % 8, 0u) << field;
  // The view refuses a payload with any non-zero gap byte or a moved section.
  auto view = View::Create(Bytes(built.payload), nullptr, false);
  ASSERT_NE(view, nullptr);
  std::string gap = built.payload;
  gap[kResourceCacheHeaderSize + Field32(gap, 72) + 1] = 1;  // after the name's NUL
  EXPECT_EQ(View::Create(Bytes(gap), nullptr, false), nullptr);
  std::string moved = built.payload;
  // Moving the section by 8 keeps it aligned, so the refusal has to come from checking its
  // position.
  const uint32_t bag = Field32(moved, 64) + 8;
  memcpy(moved.data() + 64, &bag, 4);
  EXPECT_EQ(View::Create(Bytes(moved), nullptr, false), nullptr);
}

// Reads every part of a view, as a resource lookup would.
size_t ReadAll(const View& view) {
  // The sum has no meaning of its own; it makes each read contribute to a result.
  size_t sink = view.package_name().size();
  for (uint32_t i = 0; i < view.entry_count(); ++i) {
    const View::Entry e = view.GetEntry(i);
    for (const View::Value& v : e.values) {
      sink += view.config(v.config).size;
      // Inline attributes and placeholders have no pooled bag behind them, so their data must not
      // be decoded as a reference to one.
      if (e.bag && !e.inline_attribute && !v.placeholder) sink += view.DecodeBag(v.data, v.type).items.size();
    }
    sink += view.FindEntry(e.key).value_or(0);
  }
  view.ForEachFlag([&](uint32_t, uint32_t, std::string_view n) { sink += n.size(); });
  view.ForEachOverlayable([&](uint32_t r, std::string_view, std::string_view, uint32_t) { sink += r; });
  view.ForEachByNameTarget([&](std::string_view t, auto e) { sink += t.size() + e.size(); });
  return sink;
}

TEST_F(ResourceChunk, ViewRefusesDamagedPayloads) {
  const Built built = Build(restest::SamplePackageFiles(), true);
  ASSERT_EQ(built.result, 0);
  const std::string& good = built.payload;
  // Any one damaged byte is refused or still reads within the payload.
  for (size_t i = 0; i < good.size(); ++i) {
    std::string bad = good;
    // XOR with a non-zero constant changes the byte whatever it held. Acceptance is allowed here;
    // the test then relies on ReadAll staying within bounds for the damaged payload.
    bad[i] ^= 0x5A;
    if (auto view = View::Create(Bytes(bad), nullptr, true)) ReadAll(*view);
  }
  struct Case {
    const char* what;
    size_t at;
    uint32_t value;
    int width;
  };
  // Each row alters one field and keeps the payload's length, so it must be refused by checking
  // the fields against each other or against their ranges.
  const Case cases[] = {
      {"one more entry record", 0, Field32(good, 0) + 1, 4},
      {"a configuration fewer", 8, Field32(good, 8) - 1, 4},
      {"a copied string pool", 20, 8, 4},
      {"type bounds moved", 28, Field32(good, 28) + 8, 4},
      {"no package chunk", 77, 0, 1},
      {"unknown flag bit", 43, 0x05, 1},
      {"descriptor index out of range", 40, 0x7000, 2},
      {"overlayables moved", 44, Field32(good, 44) + 8, 4},
      {"dynamic map dropped", 60, 0, 4},
      {"name longer", 72, Field32(good, 72) + 1, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string bad = good;
    // Copies the first `width` bytes of the value, which on a little-endian host are its low
    // bytes, so narrow fields leave their neighbours alone.
    memcpy(bad.data() + c.at, &c.value, c.width);
    EXPECT_EQ(View::Create(Bytes(bad), nullptr, false), nullptr);
  }
  // Removing or adding 8 bytes keeps the total a multiple of 8, so the length must be checked
  // against what the header implies, not just for alignment.
  EXPECT_EQ(View::Create(Bytes(good.substr(0, good.size() - 8)), nullptr, false), nullptr);
  EXPECT_EQ(View::Create(Bytes(good + std::string(8, '\0')), nullptr, false), nullptr);
}

// A stored flag block of `statuses` (flag index i + 1 named "f<i>").
std::string PayloadWithFlags(const std::vector<uint32_t>& statuses) {
  std::string p(kResourceCacheHeaderSize, '\0');
  // The block is appended directly behind the header, so this constant has to equal
  // kResourceCacheHeaderSize.
  const uint32_t block = 80;
  memcpy(p.data() + 48, &block, 4);
  std::string b;
  auto put = [&b](uint32_t v) { b.append(reinterpret_cast<const char*>(&v), 4); };
  put(static_cast<uint32_t>(statuses.size()));
  std::string names;
  for (size_t i = 0; i < statuses.size(); ++i) {
    put(static_cast<uint32_t>(i + 1));
    put(statuses[i]);
    // Name offsets count from the start of the block: 4 bytes of count, 12 per record, then the
    // names so far. With two flags, "f0" is at 28 and "f1" at 31.
    put(static_cast<uint32_t>(4 + 12 * statuses.size() + names.size()));
    names += "f" + std::to_string(i);
    names.push_back('\0');
  }
  return p + b + names;
}

TEST_F(ResourceChunk, FlagBlockViewRefusesMalformedBlocks) {
  const std::string good = PayloadWithFlags({0, 1});
  struct Case {
    const char* what;
    std::string payload;
    uint32_t offset;
    bool valid;
  };
  std::string descending = good;
  const uint32_t three = 3;
  // Byte 4 of the block is the first record's index. Setting it to 3 puts it ahead of the second
  // record's 2 and breaks the ascending order.
  memcpy(descending.data() + 80 + 4, &three, 4);
  std::string unterminated = good;
  unterminated.pop_back();
  std::string huge_count = good;
  // At 12 bytes a record this count needs 6 GiB, more than 32-bit arithmetic can express, so a
  // wrapped product must not pass as a small block.
  const uint32_t count = 0x20000000;
  memcpy(huge_count.data() + 80, &count, 4);
  std::string name_outside = good;
  const uint32_t far = 4096;
  memcpy(name_outside.data() + 80 + 12, &far, 4);
  // The good payload has 114 bytes: 80 of header, 4 of count, 24 of records and 6 of names. The
  // row without room for the count therefore uses offset 112, which is aligned but has only 2
  // bytes left. Offset 0 means that there is no block, which is valid.
  const Case cases[] = {
      {"good", good, 80, true},
      {"absent", good, 0, true},
      {"unaligned", good, 82, false},
      {"beyond the payload", good, static_cast<uint32_t>(good.size() + 4), false},
      {"no room for the count", good, static_cast<uint32_t>(good.size() - 2) & ~3u, false},
      {"descending indices", descending, 80, false},
      {"name without NUL", unterminated, 80, false},
      {"count overflows the block", huge_count, 80, false},
      {"name offset outside", name_outside, 80, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const FlagMapBlockView view = FlagMapBlockView::Create(Bytes(c.payload), c.offset);
    EXPECT_EQ(view.valid, c.valid);
  }
  const FlagMapBlockView view = FlagMapBlockView::Create(Bytes(good), 80);
  ASSERT_EQ(view.count, 2u);
  EXPECT_EQ(view.name(1), "f1");
  EXPECT_EQ(view.status(1), 1u);
}

}  // namespace
}  // namespace korvane
