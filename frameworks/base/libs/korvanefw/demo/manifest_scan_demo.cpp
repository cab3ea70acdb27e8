// Writes a small package archive, loads it through the resource library and
// prints what the manifest scan finds.
#include <stdio.h>

#include <map>

#include "bnd_cache_testing/temp_dir.h"
#include "korvanefw_testing/package.h"
#include "korvanefw_testing/table_builder.h"
#include "rescache/manifest_scan.h"

using namespace korvane;
using restest::DefaultConfig;
using restest::LocaleConfig;
using restest::XmlBuilder;

// Builds a table in which some resources can be reached from the manifest and others cannot, so
// that the scan's output can be compared with the links set up here. The table is printed first,
// then the scan result.
int main() {
  constexpr uint8_t kPkg = 0x7f;
  restest::TableBuilder table;
  auto& pkg = table.AddPackage(kPkg, "com.example.demo");
  auto& strings = pkg.AddType(1, "string", 3);
  strings.AddConfig(DefaultConfig())
      .Simple(0, "app_name", Res_value::TYPE_STRING, table.String("Demo"))
      .Simple(1, "korvanex_startup", Res_value::TYPE_STRING, table.String("on"))
      .Compact(2, "unused", Res_value::TYPE_STRING, table.String("never reached"));
  // Only app_name gets a second configuration; the other two strings exist in the default one
  // alone.
  strings.AddConfig(LocaleConfig("fr"))
      .Simple(0, "app_name", Res_value::TYPE_STRING, table.String("Démo"));
  // Theme links onward twice, to Base as its parent and to app_name through its item. No entry or
  // manifest attribute refers to Unused.
  pkg.AddType(2, "style", 3)
      .AddConfig(DefaultConfig())
      .Bag(0, "Base", 0, {{0x01010001, Res_value::TYPE_INT_DEC, 1}})
      .Bag(1, "Theme", make_resid(kPkg, 2, 0),
           {{0x01010002, Res_value::TYPE_REFERENCE, make_resid(kPkg, 1, 0)}})
      .Bag(2, "Unused", 0, {});
  // The string value is the path of a file in the archive and has to match its key in `files`
  // below.
  pkg.AddType(3, "xml", 1)
      .AddConfig(DefaultConfig())
      .Simple(0, "prefs", Res_value::TYPE_STRING, table.String("res/xml/prefs.xml"));

  // The application element refers to Theme (type 2, entry 1) and prefs (type 3, entry 0), the two
  // starting points in the manifest.
  const std::map<std::string, std::string> files = {
      {"resources.rtbl", table.Build()},
      {"KorvaneManifest.xml",
       XmlBuilder()
           .Start("manifest")
           .Start("application", {{"theme", Res_value::TYPE_REFERENCE, make_resid(kPkg, 2, 1)},
                                  {"prefs", Res_value::TYPE_REFERENCE, make_resid(kPkg, 3, 0)}})
           .End()
           .End()
           .Build()},
      {"res/xml/prefs.xml", XmlBuilder().Start("prefs").End().Build()},
  };
  bndcache::testing::TempDir dir;
  const std::string path = dir.Join("demo.bnd");
  if (!restest::WritePackage(path, files)) return 1;

  ZipArchiveHandle archive = nullptr;
  if (OpenArchive(path.c_str(), &archive) != 0) {
    // A failed OpenArchive still hands out a handle that has to be closed.
    CloseArchive(archive);
    return 1;
  }
  // The archive goes to the assets with own_archive set, so main does not close it after this.
  auto assets = BndAssets::LoadFromHandle(archive, path, {}, 0x290, /*own_archive=*/true);
  assets->EnsureFullBndLoaded();
  const LoadedRtbl* loaded = assets->GetLoadedRtbl();
  if (loaded == nullptr) return 1;
  for (const auto& chunk : loaded->GetPackages()) {
    printf("package 0x%02x %s\n", chunk->GetPackageId(), chunk->GetPackageName().c_str());
    // Slots count from 0 and type ids from 1, hence the t + 1 when printing; slots without a type
    // spec are skipped.
    for (size_t t = 0; t < chunk->TypeSpecSlots(); ++t) {
      const TypeSpec* spec = chunk->GetTypeSpecByTypeIndex(t);
      if (spec == nullptr) continue;
      printf("  type %zu %s: %u entries in %zu configurations\n", t + 1,
             chunk->GetTypeStringPool()->string8ObjectAt(t)->c_str(), spec->entry_count(),
             spec->type_entries.size());
    }
  }

  AssetManager2 am;
  // The manager is given raw pointers. `assets` is declared before `am` and so outlives it.
  const BndAssets* list[] = {assets.get()};
  am.SetBndAssets(list);
  const ManifestScanResult scan = ScanManifestForLinkedResources(am, *assets, 5);
  printf("split or overlay: %s\n", scan.split_or_overlay ? "yes" : "no");
  // Copied into an ordered map so that the lines come out sorted by resource id.
  std::map<uint32_t, uint32_t> linked(scan.linked_resources.begin(), scan.linked_resources.end());
  for (auto [id, depth] : linked) printf("linked 0x%08x at depth %u\n", id, depth);
  return 0;
}
