/*
 * Builds the fixed resource tables, compiled XML and expected id lists that resource-table tests
 * run on. SampleTable packs many small edge cases into one package, and SamplePackageFiles wraps
 * it with a manifest and a layout that refer to its entries. The id lists are written by hand, so
 * a change to the table, the manifest or the layout must be carried over to them. LargeTable is
 * separate and generates bulk data by formula, so equal arguments give equal contents.
 */
#include "rescache_testing/sample_tables.h"

namespace korvane::restest {
namespace {

constexpr uint8_t kStr = Res_value::TYPE_STRING, kInt = Res_value::TYPE_INT_DEC,
                  kRef = Res_value::TYPE_REFERENCE;
constexpr uint8_t kString = 1, kStyle = 2, kArray = 3, kPlurals = 4, kAttr = 5, kMipmap = 6,
                  kId = 7, kDrawable = 8, kLayout = 9;

// Fixed to the sample package id. SampleTable uses its own `id` lambda instead, so that its
// references follow the `package_id` it is given.
uint32_t Id(uint8_t type, uint16_t entry) { return make_resid(kSamplePackageId, type, entry); }

}  // namespace

// Entries refer to each other by type and index, so renumbering one means updating the styles,
// overlayable, alias and by-name target that use it. `variant` reaches only strings 0 and 2 and
// the French value of style 0: variant 1 gives "Example 1", 8 and 7.
TableBuilder SampleTable(uint32_t variant, std::string name, uint8_t package_id) {
  TableBuilder table;
  PackageBuilder& pkg = table.AddPackage(package_id, std::move(name));
  auto id = [package_id](uint8_t type, uint16_t entry) { return make_resid(package_id, type, entry); };

  TypeBuilder& strings = pkg.AddType(kString, "string", 8);
  strings.spec_flags()[1] = ResTable_typeSpec::SPEC_PUBLIC;
  // Entry 6 has a value in the default configuration alone, which gives a resource with a
  // per-configuration flag but a single configuration.
  strings.spec_flags()[6] = 0x0004;  // depends on the locale
  // Entry 4 is left out here and defined only in French, so its first configuration is not the
  // default one.
  strings.AddConfig(DefaultConfig())
      .Simple(0, "app_name", kStr, table.String("Example " + std::to_string(variant)))
      .Simple(1, "title", kStr, table.String("Title"), ResTable_entry::FLAG_PUBLIC)
      .Compact(2, "count", kInt, 7 + variant)
      .Simple(3, "mixed", kInt, 12)
      .Simple(5, "color", Res_value::TYPE_INT_COLOR_ARGB8, 0xFF112233)
      .Simple(6, "per_locale", kStr, table.String("default"))
      .Simple(7, "big", Res_value::TYPE_INT_HEX, 0x12345678);
  // Entry 3 is an integer by default and a string here, which makes its value types mixed.
  strings.AddConfig(LocaleConfig("fr"))
      .Simple(0, "app_name", kStr, table.String("Exemple"))
      .Simple(3, "mixed", kStr, table.String("douze"))
      .Simple(4, "only_fr", kStr, table.String("seulement"))
      .Simple(7, "big", Res_value::TYPE_INT_HEX, 0x1234);
  // Entry 1 is compact here but a full entry in the default configuration. The three values of
  // entry 7 need four, two and three bytes.
  strings.AddConfig(LocaleConfig("de", "DE"), OffsetEncoding::kOffset16)
      .Simple(0, "app_name", kStr, table.String("Beispiel"))
      .Compact(1, "title", kStr, table.String("Titel"), ResTable_entry::FLAG_PUBLIC)
      .Simple(7, "big", Res_value::TYPE_INT_HEX, 0x123456);

  TypeBuilder& styles = pkg.AddType(kStyle, "style", 3);
  // Derived has Base as parent, replaces both of its items and adds one holding reference 0.
  // Flagged lists attribute 1 twice, under flags 1 and 2, which are registered near the end of
  // this function.
  styles.AddConfig(DefaultConfig())
      .Bag(0, "Base", 0, {{id(kAttr, 0), kRef, id(kString, 0)}, {id(kAttr, 1), kInt, 5}})
      .Bag(1, "Derived", id(kStyle, 0),
           {{id(kAttr, 0), kStr, table.String("s")}, {id(kAttr, 1), kRef, id(kString, 1)},
            {id(kAttr, 2), kRef, 0}})
      .Bag(2, "Flagged", 0,
           {{id(kAttr, 0), kInt, 1}, {id(kAttr, 1), kInt, 2, FlagRef(1)},
            {id(kAttr, 1), kInt, 3, FlagRef(2, true)}},
           true);
  // String 4 exists only in French, so this reference has no target in the default configuration.
  styles.AddConfig(LocaleConfig("fr"))
      .Bag(0, "Base", 0, {{id(kAttr, 0), kRef, id(kString, 4)}, {id(kAttr, 1), kInt, 6 + variant}});

  // One array mixes integers with a string, the other holds references only.
  pkg.AddType(kArray, "array", 2)
      .AddConfig(DefaultConfig())
      .Bag(0, "mixed", 0,
           {{ResTable_map::ATTR_MIN, kInt, 1}, {ResTable_map::ATTR_MIN + 1, kInt, 2},
            {ResTable_map::ATTR_MIN + 2, kStr, table.String("three")}})
      .Bag(1, "refs", 0,
           {{ResTable_map::ATTR_MIN, kRef, id(kString, 0)}, {ResTable_map::ATTR_MIN + 1, kRef, id(kString, 1)}});

  // Only two quantities are given, so the others are absent from the bag.
  pkg.AddType(kPlurals, "plurals", 1)
      .AddConfig(DefaultConfig())
      .Bag(0, "apples", 0,
           {{ResTable_map::ATTR_ZERO, kStr, table.String("none")},
            {ResTable_map::ATTR_TWO, kStr, table.String("two")}});

  // Attributes 0 and 2 consist of a type item alone, while "mode" adds limits and two items keyed
  // by ids. Those ids are the first and last entries of the id type below.
  pkg.AddType(kAttr, "attr", 3)
      .AddConfig(DefaultConfig())
      .Bag(0, "textColor", 0, {{ResTable_map::ATTR_TYPE, kInt, 0x10}})
      .Bag(1, "mode", 0,
           {{ResTable_map::ATTR_TYPE, kInt, 0x10000}, {ResTable_map::ATTR_MIN, kInt, 0},
            {ResTable_map::ATTR_MAX, kInt, 9}, {id(kId, 0), kInt, 1}, {id(kId, 1000), kInt, 2}})
      .Bag(2, "size", 0, {{ResTable_map::ATTR_TYPE, kInt, 0x40}});

  // This type has no default configuration, just two densities.
  TypeBuilder& mipmap = pkg.AddType(kMipmap, "mipmap", 1);
  mipmap.AddConfig(DensityConfig(160), OffsetEncoding::kSparse).Simple(0, "icon", kStr, table.String("i1.png"));
  mipmap.AddConfig(DensityConfig(320), OffsetEncoding::kSparse).Simple(0, "icon", kStr, table.String("i2.png"));

  // Two entries far apart in a type of 1001 leave 999 gaps, the case a sparse offset table is
  // meant for.
  pkg.AddType(kId, "id", 1001)
      .AddConfig(DefaultConfig(), OffsetEncoding::kSparse)
      .Simple(0, "first", Res_value::TYPE_INT_BOOLEAN, 0)
      .Simple(1000, "far", Res_value::TYPE_INT_BOOLEAN, 0);

  ConfigBuilder& drawables = pkg.AddType(kDrawable, "drawable", 64).AddConfig(DefaultConfig());
  for (uint16_t e = 0; e < 64; ++e) {
    // A single hole at index 5 leaves 63 of 64 entries present.
    if (e != 5) drawables.Simple(e, "d" + std::to_string(e), kStr, table.String("res/d.xml"));
  }
  pkg.AddType(kLayout, "layout", 1)
      .AddConfig(DefaultConfig())
      .Simple(0, "main", kStr, table.String("res/layout/main.xml"));

  table.AddFlag(1, "com.example.flags.shiny");
  table.AddFlag(2, "com.example.flags.legacy");
  // Strings 5 and 7 are not adjacent: string 6 lies between them and is not a member, so their
  // records cannot share one run.
  pkg.AddOverlayable("Theme", "overlay://theme", {{1, {id(kString, 5), id(kString, 7)}}});
  pkg.AddStagedAlias(id(kString, 2), id(kString, 3));
  pkg.AddByNameTarget("com.example.lib", {{id(kString, 0), "app_name"}, {id(kString, 1), "title"}});
  pkg.AddDynamicRef("com.example.shared", 0x02);
  return table;
}

// The ids carry the default package id and do not depend on the variant. String 4 is missing
// because only the French value of style 0 names it. The list is not in ascending order.
std::vector<uint32_t> SampleLinkedIds() {
  // The manifest's label and theme, the layout it names, what the layout
  // references, and the theme's parent chain with the items of its default
  // configuration.
  return {Id(kString, 0), Id(kStyle, 1), Id(kStyle, 0), Id(kString, 1), Id(kLayout, 0),
          Id(kString, 2)};
}

// Must name the same entries as the AddOverlayable call in SampleTable.
std::vector<uint32_t> SampleOverlayableIds() { return {Id(kString, 5), Id(kString, 7)}; }

std::map<std::string, std::string> SamplePackageFiles(uint32_t variant, std::string name) {
  const uint8_t ref = Res_value::TYPE_REFERENCE;
  std::map<std::string, std::string> files;
  // The table is built with the default package id, which the Id() references in the XML below
  // rely on.
  files["resources.rtbl"] = SampleTable(variant, std::move(name)).Build();
  files["KorvaneManifest.xml"] =
      XmlBuilder()
          .Start("manifest", {XmlAttr("package")})
          .Start("application", {XmlAttr("label", ref, Id(kString, 0)),
                                 XmlAttr("theme", ref, Id(kStyle, 1)),
                                 XmlAttr("layout", ref, Id(kLayout, 0))})
          .End()
          .End()
          .Build();
  // This path has to equal the string value of layout entry 0, through which the manifest's
  // reference leads to the file.
  files["res/layout/main.xml"] = XmlBuilder()
                                     .Start("LinearLayout", {XmlAttr("text", ref, Id(kString, 2))})
                                     .End()
                                     .Build();
  return files;
}

// `configs` includes the default configuration, so 0 and 1 both give no translations. Entry
// indices are cast to 16 bits, so `entries` must not exceed 65536.
TableBuilder LargeTable(uint32_t entries, uint32_t configs) {
  TableBuilder table;
  PackageBuilder& pkg = table.AddPackage(kSamplePackageId, "com.example.large");
  TypeBuilder& strings = pkg.AddType(kString, "string", entries);
  const char* languages[] = {"fr", "de", "es", "it", "pt", "nl", "sv", "da", "fi", "no", "pl",
                             "cs", "sk", "hu", "ro", "bg", "el", "tr", "ru", "uk", "ja", "ko",
                             "zh", "ar", "he", "hi", "th", "vi", "id", "ms", "ca", "hr", "sr",
                             "sl", "lt", "lv", "et", "is", "ga", "cy"};
  std::vector<std::string> keys;
  ConfigBuilder& defaults = strings.AddConfig(DefaultConfig());
  for (uint32_t e = 0; e < entries; ++e) {
    keys.push_back("s" + std::to_string(e));
    defaults.Simple(static_cast<uint16_t>(e), keys.back(), kStr, table.String(keys.back()));
  }
  for (uint32_t c = 1; c < configs; ++c) {
    const char* language = languages[(c - 1) % std::size(languages)];
    ResTable_config config = LocaleConfig(language);
    // Once the 40 languages are used up they repeat at a higher density, which keeps the
    // configurations distinct: c = 1 is French at density 0, c = 41 French at 160.
    config.density = static_cast<uint16_t>(((c - 1) / std::size(languages)) * 160);
    ConfigBuilder& localized = strings.AddConfig(config, OffsetEncoding::kOffset16);
    for (uint32_t e = 0; e < entries; ++e) {
      // Leaves out one entry in seven, shifted by configuration: c = 1 skips entries 6, 13 and 20,
      // c = 2 skips 5, 12 and 19.
      if ((e + c) % 7 == 0) continue;  // untranslated
      // At most 512 different texts per language, so entries 0 and 512 both get "fr_0" in French
      // and values repeat across entries.
      localized.Simple(static_cast<uint16_t>(e), keys[e], kStr,
                       table.String(std::string(language) + "_" + std::to_string(e % 512)));
    }
  }
  ConfigBuilder& styles = pkg.AddType(kStyle, "style", entries / 10 + 1).AddConfig(DefaultConfig());
  // The bound is inclusive to match the entries / 10 + 1 slots: 1000 entries give styles 0 to 100.
  // Each style's parent is the one before it, so they form a single chain ending at style 0, which
  // has none.
  for (uint32_t e = 0; e <= entries / 10; ++e) {
    styles.Bag(static_cast<uint16_t>(e), "st" + std::to_string(e), e ? Id(kStyle, static_cast<uint16_t>(e - 1)) : 0,
               {{Id(kString, 0), kRef, Id(kString, static_cast<uint16_t>(e))},
                {Id(kString, 1), kInt, e % 16}});
  }
  return table;
}

}  // namespace korvane::restest
