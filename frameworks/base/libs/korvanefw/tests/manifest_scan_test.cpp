/*
 * Tests the scan that starts at a package's manifest and records the resources reachable from it,
 * each with the depth at which it was reached. Package gathers table entries and XML documents;
 * its Scan method builds the table, loads everything through a provider that counts opens, and
 * runs ScanManifestForLinkedResources. The tests compare the resulting map of ids to depths and,
 * where it matters, how often a file was opened. A reference from the manifest itself has depth 0,
 * and one found in a style or file lies one level further down.
 */
#include "rescache/manifest_scan.h"

#include <gtest/gtest.h>

#include <map>

#include "korvanefw_testing/table_builder.h"

namespace korvane {
namespace {

using restest::DefaultConfig;
using restest::LocaleConfig;
using restest::MemoryAssetsProvider;
using restest::TableBuilder;
using restest::XmlAttr;
using restest::XmlBuilder;
using restest::ConfigBuilder;
using restest::PackageBuilder;
using restest::TypeBuilder;
using Linked = std::map<uint32_t, uint32_t>;

constexpr uint8_t kPkg = 0x7f;
constexpr uint8_t kString = 1, kStyle = 2, kXml = 3;
// make_resid puts the package in the top byte, the type in the next and the entry in the low half:
// Style(1) is 0x7f020001.
uint32_t Str(uint16_t e) { return make_resid(kPkg, kString, e); }
uint32_t Style(uint16_t e) { return make_resid(kPkg, kStyle, e); }
uint32_t Xml(uint16_t e) { return make_resid(kPkg, kXml, e); }

XmlAttr Ref(std::string name, uint32_t id) { return {std::move(name), Res_value::TYPE_REFERENCE, id}; }

// Counts how often each file is opened.
class CountingProvider : public AssetsProvider {
 public:
  // `opens` is borrowed and has to outlive the provider.
  CountingProvider(std::map<std::string, std::string> files, std::map<std::string, int>* opens)
      : inner_(std::move(files)), opens_(opens) {}
  std::unique_ptr<Asset> Open(std::string_view path) const override {
    // Counted before the attempt, so a path that does not exist counts too. The counter lies
    // outside the object, which is why a const method can change it.
    ++(*opens_)[std::string(path)];
    return inner_.Open(path);
  }

 private:
  MemoryAssetsProvider inner_;
  std::map<std::string, int>* opens_;
};

// A package under construction. The builder pointers lead into its own table, so it must not be
// copied. Entries and files have to be in place before Scan, which builds the table and hands the
// provider a copy of the files; `opens` stays here and can be read afterwards.
struct Package {
  TableBuilder table;
  PackageBuilder* pkg = nullptr;
  ConfigBuilder* strings = nullptr;
  ConfigBuilder* styles = nullptr;
  ConfigBuilder* xmls = nullptr;
  TypeBuilder* xml_type = nullptr;
  std::map<std::string, std::string> files;
  std::map<std::string, int> opens;

  explicit Package(uint32_t styles_count = 16) {
    pkg = &table.AddPackage(kPkg, "com.example");
    strings = &pkg->AddType(kString, "string", 16).AddConfig(DefaultConfig());
    styles = &pkg->AddType(kStyle, "style", styles_count).AddConfig(DefaultConfig());
    xml_type = &pkg->AddType(kXml, "xml", 16);
    xmls = &xml_type->AddConfig(DefaultConfig());
  }
  // xml/<index> names file `path`.
  void XmlFile(uint16_t index, const std::string& path, std::string doc) {
    xmls->Simple(index, "x" + std::to_string(index), Res_value::TYPE_STRING, table.String(path));
    files[path] = std::move(doc);
  }
  ManifestScanResult Scan(uint32_t max_depth = 5) {
    files["resources.rtbl"] = table.Build();
    auto assets = BndAssets::Load(std::make_unique<CountingProvider>(files, &opens), "/p.bnd", {}, 0);
    // Declared after the assets and therefore destroyed first, as it is given only raw pointers to
    // them.
    AssetManager2 am;
    const BndAssets* list[] = {assets.get()};
    am.SetBndAssets(list);
    return ScanManifestForLinkedResources(am, *assets, max_depth);
  }
};

// An ordered map makes the comparison independent of the order in which the scan stored its ids.
Linked Sorted(const ManifestScanResult& r) {
  return Linked(r.linked_resources.begin(), r.linked_resources.end());
}

TEST(ManifestScanTest, SplitOrOverlayComesOnlyFromTheManifest) {
  struct Case {
    const char* what;
    std::string manifest;
    std::string other;  // res/xml/o.xml, referenced from the manifest
    bool expected;
  };
  const std::string plain = XmlBuilder().Start("manifest").End().Build();
  // A split attribute counts on the root element only, an overlay element also deeper in the
  // manifest. The last case reaches its file through a reference, but the overlay element in there
  // leaves the result false.
  const std::vector<Case> cases = {
      {"plain", plain, "", false},
      {"split on the root",
       XmlBuilder().Start("manifest", {{"split", Res_value::TYPE_STRING, 0}}).End().Build(), "",
       true},
      {"overlay anywhere",
       XmlBuilder().Start("manifest").Start("application").Start("overlay").End().End().End().Build(),
       "", true},
      {"split on another element",
       XmlBuilder().Start("manifest").Start("uses", {{"split", 3, 0}}).End().End().Build(), "",
       false},
      {"overlay in a referenced file",
       XmlBuilder().Start("manifest", {Ref("prefs", Xml(0))}).End().Build(),
       XmlBuilder().Start("overlay").End().Build(), false},
  };
  for (const Case& c : cases) {
    Package p;
    p.files["KorvaneManifest.xml"] = c.manifest;
    p.XmlFile(0, "res/xml/o.xml", c.other);
    const ManifestScanResult r = p.Scan();
    EXPECT_EQ(r.split_or_overlay, c.expected) << c.what;
  }
}

TEST(ManifestScanTest, FileReferencedTwiceIsReadOnce) {
  Package p;
  p.files["KorvaneManifest.xml"] =
      XmlBuilder()
          .Start("manifest", {Ref("a", Xml(0))})
          .Start("application", {Ref("b", Xml(1)), Ref("c", Style(0))})
          .End()
          .End()
          .Build();
  p.XmlFile(0, "res/xml/shared.xml",
            XmlBuilder().Start("prefs", {Ref("s", Style(1))}).End().Build());
  // A second id for the same path: the repeat is recognised by the file's name, not by the
  // resource id, and both ids are still recorded at depth 0.
  p.xmls->Simple(1, "again", Res_value::TYPE_STRING, p.table.String("res/xml/shared.xml"));
  p.styles->Bag(0, "A", 0, {}).Bag(1, "B", 0, {});
  const ManifestScanResult r = p.Scan();
  EXPECT_EQ(p.opens["res/xml/shared.xml"], 1);
  EXPECT_EQ(Sorted(r), (Linked{{Xml(0), 0}, {Xml(1), 0}, {Style(0), 0}, {Style(1), 1}}));
}

TEST(ManifestScanTest, StylesFollowParentsThenReferencedItemsDepthFirst) {
  Package p;
  p.files["KorvaneManifest.xml"] =
      XmlBuilder().Start("manifest", {Ref("theme", Style(0))}).End().Build();
  // 0 -> parent 1 -> parent 2 -> parent 1 (a cycle); 0's item and 1's item
  // both name 3: reached first through the parent, at depth 2.
  p.styles->Bag(0, "Theme", Style(1),
                {{0x01010001, Res_value::TYPE_REFERENCE, Style(3)},
                 {0x01010002, Res_value::TYPE_INT_DEC, Style(4)},  // not a reference
                 {0x01010003, Res_value::TYPE_REFERENCE, 0}});
  p.styles->Bag(1, "P1", Style(2), {{0x01010001, Res_value::TYPE_REFERENCE, Style(3)}});
  p.styles->Bag(2, "P2", Style(1), {});
  // Str(9) has no entry in the table, yet it is recorded below: being referred to is enough.
  p.styles->Bag(3, "Item", 0, {{0x01010001, Res_value::TYPE_REFERENCE, Str(9)}});
  const ManifestScanResult r = p.Scan();
  // The first visit settles the depth, so style 3 keeps 2 although style 0 names it directly, and
  // the cycle back to style 1 ends there. The integer item and the null reference add nothing.
  EXPECT_EQ(Sorted(r), (Linked{{Style(0), 0}, {Style(1), 1}, {Style(2), 2}, {Style(3), 2},
                               {Str(9), 3}}));
}

TEST(ManifestScanTest, OnlyStringsNamingXmlFilesAreFollowedAsFiles) {
  Package p;
  p.files["KorvaneManifest.xml"] =
      XmlBuilder().Start("manifest", {Ref("a", Str(0)), Ref("b", Str(1)), Ref("c", Str(2))})
          .End()
          .Build();
  // The keys give the lengths of the names. A bare `.xml` has nothing before the suffix and is not
  // opened, while `a.xml`, one character longer, is; the strings themselves are recorded either
  // way.
  p.strings->Simple(0, "five", Res_value::TYPE_STRING, p.table.String("a.xml"));
  p.strings->Simple(1, "four", Res_value::TYPE_STRING, p.table.String(".xml"));
  p.strings->Compact(2, "text", Res_value::TYPE_STRING, p.table.String("hello"));
  p.files["a.xml"] = XmlBuilder().Start("x", {Ref("d", Style(5))}).End().Build();
  p.files[".xml"] = XmlBuilder().Start("x", {Ref("d", Style(6))}).End().Build();
  const ManifestScanResult r = p.Scan();
  EXPECT_EQ(p.opens.count(".xml"), 0u);
  EXPECT_EQ(Sorted(r), (Linked{{Str(0), 0}, {Str(1), 0}, {Str(2), 0}, {Style(5), 1}}));
}

TEST(ManifestScanTest, FirstConfigurationHoldingAStringNamesTheFile) {
  Package p;
  p.files["KorvaneManifest.xml"] =
      XmlBuilder().Start("manifest", {Ref("a", Xml(0)), Ref("b", Xml(1))}).End().Build();
  // The default configuration holds an integer and a bag; "fr" names a file.
  p.xmls->Simple(0, "x0", Res_value::TYPE_INT_DEC, 7).Bag(1, "x1", 0, {});
  // Configurations are tried in turn until one holds a string, so this one decides the file for
  // both entries, once through a simple entry and once through a compact one.
  p.xml_type->AddConfig(LocaleConfig("fr"))
      .Simple(0, "x0", Res_value::TYPE_STRING, p.table.String("res/xml/fr.xml"))
      .Compact(1, "x1", Res_value::TYPE_STRING, p.table.String("res/xml/fr.xml"));
  p.files["res/xml/fr.xml"] = XmlBuilder().Start("x", {Ref("s", Style(2))}).End().Build();
  p.styles->Bag(2, "S", 0, {});
  const ManifestScanResult r = p.Scan();
  EXPECT_EQ(p.opens["res/xml/fr.xml"], 1);
  EXPECT_EQ(Sorted(r), (Linked{{Xml(0), 0}, {Xml(1), 0}, {Style(2), 1}}));
}

TEST(ManifestScanTest, FileChainIsReadDownToTheDepthLimit) {
  Package p;
  p.files["KorvaneManifest.xml"] =
      XmlBuilder().Start("manifest", {Ref("next", Xml(1))}).End().Build();
  // File i (depth i) references style i and file i + 1.
  for (uint16_t i = 1; i <= 7; ++i) {
    p.XmlFile(i, "res/xml/f" + std::to_string(i) + ".xml",
              XmlBuilder().Start("f", {Ref("s", Style(i)), Ref("next", Xml(i + 1))}).End().Build());
    p.styles->Bag(i, "s" + std::to_string(i), 0, {});
  }
  // The limit is inclusive: file 5 is opened and what it references gets depth 5, while file 6
  // would be read at depth 6.
  const ManifestScanResult r = p.Scan(5);
  for (uint16_t i = 1; i <= 7; ++i) {
    EXPECT_EQ(p.opens.count("res/xml/f" + std::to_string(i) + ".xml"), i <= 5 ? 1u : 0u) << i;
  }
  Linked expected{{Xml(1), 0}};
  for (uint16_t i = 1; i <= 5; ++i) {
    expected[Style(i)] = i;
    expected[Xml(i + 1)] = i;  // recorded, though file 6 is beyond the limit
  }
  EXPECT_EQ(Sorted(r), expected);
}

TEST(ManifestScanTest, FixedStringsAreRecordedAtDepthZero) {
  Package p;
  p.files["KorvaneManifest.xml"] =
      XmlBuilder().Start("manifest", {Ref("theme", Style(0))}).End().Build();
  // Reaches string 3 at depth 1 in the ordinary way, before it is also found by its name.
  p.styles->Bag(0, "Theme", 0, {{0x01010001, Res_value::TYPE_REFERENCE, Str(3)}});
  p.strings->Simple(3, "korvanex_startup", Res_value::TYPE_STRING, p.table.String("s"));
  // Nothing refers to string 4; it is listed for its name alone.
  p.strings->Simple(4, "common_quorabel_marlo_services_unknown_issue", Res_value::TYPE_STRING,
                    p.table.String("t"));
  const ManifestScanResult r = p.Scan();
  // The startup string was first reached at depth 1; the fixed step resets it.
  EXPECT_EQ(Sorted(r), (Linked{{Style(0), 0}, {Str(3), 0}, {Str(4), 0}}));
}

TEST(ManifestScanTest, PackagesWithoutManifestStringsOrTableYieldNothing) {
  {
    Package p;  // no manifest, no fixed strings
    EXPECT_TRUE(p.Scan().linked_resources.empty());
  }
  {
    TableBuilder empty;  // a table without package chunks
    std::map<std::string, int> opens;
    auto assets = BndAssets::Load(
        std::make_unique<CountingProvider>(
            std::map<std::string, std::string>{
                {"resources.rtbl", empty.Build()},
                {"KorvaneManifest.xml", XmlBuilder().Start("manifest").End().Build()}},
            &opens),
        "/p.bnd", {}, 0);
    AssetManager2 am;
    const BndAssets* list[] = {assets.get()};
    am.SetBndAssets(list);
    // Without a package in the table the manifest is still opened once, but the scan yields no
    // ids.
    const ManifestScanResult r = ScanManifestForLinkedResources(am, *assets, 5);
    EXPECT_TRUE(r.linked_resources.empty());
    EXPECT_EQ(opens["KorvaneManifest.xml"], 1);
  }
  {
    Package p;  // an unparsable manifest
    p.files["KorvaneManifest.xml"] = "not compiled xml";
    EXPECT_TRUE(p.Scan().linked_resources.empty());
  }
}

TEST(ManifestScanTest, HundredThousandDeepParentChainCompletes) {
  // Deep enough that a scan which recursed once per parent would risk running out of stack.
  constexpr uint32_t kDepth = 100000;
  Package p(0x10000);
  p.files["KorvaneManifest.xml"] =
      XmlBuilder().Start("manifest", {Ref("theme", Style(0))}).End().Build();
  // Entry indices are 16-bit: the chain runs through several types.
  std::vector<uint32_t> chain;
  for (uint32_t i = 0; i < kDepth; ++i) {
    // Links from 65536 on go to type 4, since type 3 is taken by xml. The cast below keeps the low
    // 16 bits, so link 65536 is entry 0 there.
    const uint8_t type = static_cast<uint8_t>(kStyle + (i >> 16) * 2);
    chain.push_back(make_resid(kPkg, type, static_cast<uint16_t>(i)));
  }
  ConfigBuilder* second = &p.pkg->AddType(kStyle + 2, "style2", kDepth - 0x10000).AddConfig(DefaultConfig());
  for (uint32_t i = 0; i < kDepth; ++i) {
    ConfigBuilder* c = (i >> 16) == 0 ? p.styles : second;
    // Each style's parent is the next link; the last gets parent 0, which ends the chain.
    c->Bag(static_cast<uint16_t>(i), "s" + std::to_string(i), i + 1 < kDepth ? chain[i + 1] : 0,
           {}, false, 0);
  }
  // The default limit of 5 applies here as well, yet depth 99999 is expected: it bounds the
  // reading of files, not the walk through style parents.
  const ManifestScanResult r = p.Scan();
  ASSERT_EQ(r.linked_resources.size(), kDepth);
  EXPECT_EQ(r.linked_resources.at(chain.back()), kDepth - 1);
  EXPECT_EQ(r.linked_resources.at(chain[1234]), 1234u);
}

TEST(ManifestScanTest, IdsOfAPackageComeAscendingWhateverTheMapOrder) {
  ManifestScanResult result;
  // Inserted out of order and with another package's id among them, so the result shows both the
  // filter on the top byte and the sort.
  for (uint32_t id : {0x7f030001u, 0x01010000u, 0x7f010005u, 0x7f030000u, 0x7f010004u}) {
    result.linked_resources.emplace(id, 0);
  }
  EXPECT_EQ(result.IdsOfPackage(0x7f),
            (std::vector<uint32_t>{0x7f010004, 0x7f010005, 0x7f030000, 0x7f030001}));
  EXPECT_EQ(result.IdsOfPackage(0x01), (std::vector<uint32_t>{0x01010000}));
  EXPECT_TRUE(result.IdsOfPackage(0x02).empty());
}

}  // namespace
}  // namespace korvane
