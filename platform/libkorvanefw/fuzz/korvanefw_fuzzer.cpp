// Feeds arbitrary bytes to the resource table loader and the compiled XML
// parser, then reads everything they accepted.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <memory>

#include <string>

#include "korvanefw/asset_manager.h"
#include "korvanefw/loaded_rtbl.h"
#include "korvanefw/xml.h"
#include "korvanefw_testing/table_builder.h"

namespace {

// Walks from packages to type specs to entries to the configurations of each entry, and reads keys
// and values through the raw structures. The table must have passed LoadedRtbl::Load, since the
// sizes and counts found in it are followed without further checks here.
void ReadTable(const korvane::LoadedRtbl& table) {
  // Volatile, so the compiler cannot drop the reads that feed it.
  volatile uint32_t sink = 0;
  for (size_t i = 0; i < table.GetStringPool()->size(); ++i) {
    sink = sink + static_cast<uint32_t>(table.GetStringPool()->string8ObjectAt(i)->size());
  }
  for (const auto& package : table.GetPackages()) {
    for (size_t t = 0; t < package->TypeSpecSlots(); ++t) {
      const korvane::TypeSpec* spec = package->GetTypeSpecByTypeIndex(t);
      // Type slots may be empty, as when a package defines types 1 and 5 only.
      if (spec == nullptr) continue;
      // The cap bounds the time one input can take: entries from index 4096 on are not read.
      for (uint32_t e = 0; e < spec->entry_count() && e < 4096; ++e) {
        sink = sink + spec->GetFlagsForEntryIndex(e);
        for (const korvane::ResTable_type* type : spec->type_entries) {
          const korvane::ResTable_entry* entry = korvane::LoadedPackage::GetEntry(type, e);
          // An entry may be missing from one configuration and present in another.
          if (entry == nullptr) continue;
          sink = sink + entry->key();
          if (entry->is_complex()) {
            const auto* map = reinterpret_cast<const korvane::ResTable_map_entry*>(entry);
            // The flag in the entry's header sets the item stride for the whole bag; a wrong
            // stride would misread every item after the first.
            const size_t item = (map->flags & korvane::ResTable_entry::FLAG_FLAGGED_ITEMS)
                                    ? korvane::kFlaggedMapSize
                                    : sizeof(korvane::ResTable_map);
            // Items start where the header's own size field says it ends, not at sizeof the
            // struct.
            const uint8_t* items = reinterpret_cast<const uint8_t*>(map) + map->size;
            for (uint32_t i = 0; i < map->count; ++i) {
              uint32_t name;
              // Copied instead of read through a cast pointer, so the read does not depend on
              // alignment.
              memcpy(&name, items + i * item, 4);
              sink = sink + name;
            }
          } else if (!entry->is_compact()) {
            // Only a full entry gets here: its value follows a header of full.size bytes, a field
            // that belongs to the non-compact form.
            korvane::Res_value v;
            memcpy(&v, reinterpret_cast<const uint8_t*>(entry) + entry->full.size, sizeof(v));
            sink = sink + v.data;
          }
        }
      }
    }
    for (const auto& set : package->GetOverlayableSets()) sink = sink + set.Contains(sink);
  }
}

// The same table through a package and an asset manager: names and bags.
void LookUp(const std::string& bytes) {
  auto assets = korvane::restest::MemoryBndAssets(
      {{"resources.rtbl", bytes}}, [](auto& flags) {
        // Spreads the flags over three status values by index, so index 5 gets status 2. The
        // choice depends on the input alone, which keeps a failing input reproducible.
        for (auto& [index, props] : flags) {
          props.status = static_cast<korvane::FeatureFlagStatus>(index % 3);
        }
      });
  // Flags are resolved before the lookups because bags leave out items that a resolved flag hides.
  assets->ResolveFlags();
  // Declared after `assets` and so destroyed before it, as the manager requires of the packages it
  // points to.
  korvane::AssetManager2 am;
  const korvane::BndAssets* list[] = {assets.get()};
  am.SetBndAssets(list);
  // Matches the sample table, where package "p" has an entry "a" of type "string"; in other tables
  // the name may be absent and the id 0.
  volatile size_t sink = am.GetResourceId("a", "string", "p");
  const korvane::LoadedRtbl* table = assets->GetLoadedRtbl();
  if (table == nullptr) return;
  for (const auto& package : table->GetPackages()) {
    size_t n = 0;
    for (uint32_t id : *package) {
      // Counts ids, not bags, so a package with many plain values is also cut off after 4096.
      if (++n > 4096) break;
      if (const korvane::ResolvedBag* bag = am.GetMapEntry(id)) sink = sink + bag->entries.size();
    }
  }
}

void ReadXml(korvane::ResXMLTree& tree) {
  volatile size_t sink = 0;
  // BAD_DOCUMENT has to end the loop as well, since a damaged document may never reach
  // END_DOCUMENT.
  for (auto e = tree.next(); e != korvane::ResXMLParser::END_DOCUMENT &&
                             e != korvane::ResXMLParser::BAD_DOCUMENT;
       e = tree.next()) {
    // Which of the two is present depends on the event, so a missing one counts as empty.
    sink = sink + tree.getElementName().value_or("").size() + tree.getText().value_or("").size();
    for (size_t i = 0; i < tree.getAttributeCount(); ++i) {
      korvane::Res_value v;
      tree.getAttributeValue(i, &v);
      sink = sink + tree.getAttributeName(i)->size() + v.data;
    }
  }
}

// Valid documents with every record kind, for damaged variants that reach
// deep into the loaders.
const std::string& SampleTable() {
  using namespace korvane;
  // Built once per process and then reused, as the entry point runs for every input.
  static const std::string bytes = [] {
    restest::TableBuilder table;
    // The flag that the first French bag's item refers to through FlagRef(1).
    table.AddFlag(1, "f");
    auto& pkg = table.AddPackage(0x7f, "p");
    auto& t = pkg.AddType(1, "string", 4);
    // Entries 0 and 3 exist only in the default configuration and 1 and 2 only in the French one,
    // so both leave gaps for lookups to meet.
    t.AddConfig(restest::DefaultConfig(), restest::OffsetEncoding::kSparse)
        .Simple(0, "a", Res_value::TYPE_STRING, table.String("x.xml"))
        .Compact(3, "b", Res_value::TYPE_INT_DEC, 5);
    t.AddConfig(restest::LocaleConfig("fr"), restest::OffsetEncoding::kOffset16)
        .Bag(1, "c", 0x7f010000, {{0x01000000, 16, 1, restest::FlagRef(1)}}, true)
        .Bag(2, "d", 0, {{0x01000004, 3, 0}});
    pkg.AddOverlayable("o", "a", {{1, {0x7f010000}}}).AddStagedAlias(1, 2);
    pkg.AddByNameTarget("t", {{1, "n"}}).AddDynamicRef("q", 2);
    // A second package with the same id and name, so the loader also meets an id that occurs
    // twice, here with string pools that are not UTF-8.
    table.AddPackage(0x7f, "p", 4).SetUtf8Pools(false).AddType(5, "xml", 1)
        .AddConfig(restest::DefaultConfig()).Simple(0, "e", 3, 0);
    return table.Build();
  }();
  return bytes;
}

const std::string& SampleXml() {
  static const std::string bytes =
      korvane::restest::XmlBuilder()
          .Start("manifest", {{"split", 3, 0}, {"theme", 1, 0x7f010000, "ns"}})
          .Text("t")
          .Start("overlay")
          .End()
          .End()
          .Build(false);
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // Bit 0 selects the table loader over the XML parser, bit 1 is passed to setTo, and bit 2
  // damages a sample instead of using the input as the document. Mode 5 is thus a damaged table
  // and mode 0 is raw XML.
  const uint8_t mode = data[0];
  std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  if ((mode & 4) && bytes.size() >= 2) {
    // Damage a valid document: XOR the rest of the input in at a position.
    const std::string& sample = (mode & 1) ? SampleTable() : SampleXml();
    // The first two bytes form a little-endian position, reduced to fall inside the sample: 10 02
    // gives 0x0210 = 528, which in a 500-byte sample becomes 28.
    size_t at = (static_cast<uint8_t>(bytes[0]) | static_cast<uint8_t>(bytes[1]) << 8) %
                sample.size();
    std::string damaged = sample;
    // A zero byte leaves the sample's byte as it is. Input beyond the end of the sample is
    // ignored, so the length never changes.
    for (size_t i = 2; i < bytes.size() && at < damaged.size(); ++i, ++at) damaged[at] ^= bytes[i];
    bytes = damaged;
  }
  // The loaders need word-aligned memory, as the table asset provides.
  std::unique_ptr<uint64_t[]> words(new uint64_t[bytes.size() / 8 + 1]());
  // The buffer has size / 8 + 1 zeroed words, so even an empty document gets a valid pointer. The
  // loaders are still told the exact byte count.
  memcpy(words.get(), bytes.data(), bytes.size());
  if (mode & 1) {
    if (auto table = korvane::LoadedRtbl::Load(words.get(), bytes.size())) {
      ReadTable(*table);
      // Takes the byte string, not the loaded table, and loads it a second time through a package.
      LookUp(bytes);
    }
  } else {
    korvane::ResXMLTree tree;
    if (tree.setTo(words.get(), bytes.size(), mode & 2) == korvane::kResNoError) ReadXml(tree);
  }
  return 0;
}
