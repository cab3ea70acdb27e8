// Packages read from zip archives on disk.
#include <dirent.h>
#include <gtest/gtest.h>

#include "bnd_cache_testing/temp_dir.h"
#include "korvanefw/asset_manager.h"
#include "korvanefw/bnd_assets.h"
#include "korvanefw/xml.h"
#include "korvanefw_testing/package.h"
#include "korvanefw_testing/table_builder.h"
#include "zip_testing/zip_writer.h"

namespace korvane {
namespace {

using bndcache::testing::TempDir;
using restest::DefaultConfig;
using restest::TableBuilder;
using restest::XmlBuilder;

// The smallest table these tests need: one package with id 0x7f and a single string resource whose
// value is an entry of the table's own string pool. Only its package name and whether it loads at
// all are checked.
std::string Table() {
  TableBuilder table;
  table.AddPackage(0x7f, "com.example")
      .AddType(1, "string", 1)
      .AddConfig(DefaultConfig())
      .Simple(0, "korvanex_startup", Res_value::TYPE_STRING, table.String("hello"));
  return table.Build();
}

// Keys are the entry names inside the archive, which are also the names later passed to Open and
// FindEntry. The 100000 bytes of big.bin give the length check a value that a short read would
// miss.
std::map<std::string, std::string> Files() {
  return {{"resources.rtbl", Table()},
          {"KorvaneManifest.xml", XmlBuilder().Start("manifest").End().Build()},
          {"res/raw/big.bin", std::string(100000, 'x')}};
}

// Counts directory entries, so the result also includes "." and ".." and the descriptor that
// opendir itself holds. Those extras are the same in each call, which makes only the difference
// between two calls meaningful.
int OpenDescriptors() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (readdir(d) != nullptr) ++n;
  closedir(d);
  return n;
}

TEST(BndAssetsZipTest, ReadsTableAndFilesFromTheArchiveAndClosesItWhenOwned) {
  TempDir dir;
  const std::string path = dir.Join("app.bnd");
  ASSERT_TRUE(restest::WritePackage(path, Files()));
  // Taken after the package is written and before the archive is opened, so the archive's
  // descriptor falls inside the measured span.
  const int before = OpenDescriptors();
  {
    ZipArchiveHandle archive = nullptr;
    ASSERT_EQ(OpenArchive(path.c_str(), &archive), 0);
    // With own_archive set the handle belongs to the assets, which is why this test has no
    // CloseArchive call.
    auto assets = BndAssets::LoadFromHandle(archive, path, {}, 0x290, /*own_archive=*/true);
    ASSERT_NE(assets, nullptr);
    EXPECT_EQ(assets->GetPath(), path);
    EXPECT_EQ(assets->GetPropertyFlags(), 0x290u);
    // The table is requested only after this call, which loads it from the archive.
    assets->EnsureFullBndLoaded();
    ASSERT_NE(assets->GetLoadedRtbl(), nullptr);
    EXPECT_EQ(assets->GetLoadedRtbl()->GetPackages()[0]->GetPackageName(), "com.example");

    auto manifest = assets->Open("KorvaneManifest.xml", Asset::ACCESS_BUFFER);
    ASSERT_NE(manifest, nullptr);
    // Declared after the manifest asset, so the tree is destroyed before the buffer it was given.
    ResXMLTree tree;
    ASSERT_EQ(tree.setTo(manifest->getBuffer(true), manifest->getLength()), kResNoError);
    EXPECT_EQ(tree.next(), ResXMLParser::START_TAG);
    auto big = assets->Open("res/raw/big.bin", Asset::ACCESS_BUFFER);
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(big->getLength(), 100000u);
    EXPECT_EQ(assets->Open("res/raw/absent", Asset::ACCESS_BUFFER), nullptr);
    EXPECT_EQ(assets->Open(path, Asset::ACCESS_BUFFER), nullptr);  // never the file system
  }
  // The scope above has destroyed the opened files and then the assets. An equal count shows that
  // the archive's descriptor went with them.
  EXPECT_EQ(OpenDescriptors(), before);
}

TEST(BndAssetsZipTest, ArchiveNotOwnedStaysOpen) {
  TempDir dir;
  const std::string path = dir.Join("app.bnd");
  ASSERT_TRUE(restest::WritePackage(path, Files()));
  ZipArchiveHandle archive = nullptr;
  ASSERT_EQ(OpenArchive(path.c_str(), &archive), 0);
  {
    auto assets = BndAssets::LoadFromHandle(archive, path, {}, 0, /*own_archive=*/false);
    assets->EnsureFullBndLoaded();
    EXPECT_NE(assets->GetLoadedRtbl(), nullptr);
  }
  // The assets are gone here, yet the lookup must still succeed: without ownership the handle
  // stays the caller's, who closes it below.
  ZipEntry64 entry;
  EXPECT_EQ(FindEntry(archive, "resources.rtbl", &entry), 0);
  CloseArchive(archive);
  // A null handle yields null assets, even when ownership is offered.
  EXPECT_EQ(BndAssets::LoadFromHandle(nullptr, path, {}, 0, true), nullptr);
}

// Compression must not matter, but a checksum mismatch must stop the table from loading whether
// the entry is stored or deflated.
TEST(BndAssetsZipTest, DeflatedOrCorruptTables) {
  struct Case {
    const char* what;
    bool deflate;
    bool bad_crc;
    bool loads;
  };
  for (const Case& c : std::vector<Case>{{"deflated", true, false, true},
                                         {"stored with a wrong checksum", false, true, false},
                                         {"deflated with a wrong checksum", true, true, false}}) {
    TempDir dir;
    const std::string path = dir.Join("app.bnd");
    ziptest::ZipWriter zip;
    // A reference into the writer, so the changes below reach the archive as long as they come
    // before WriteTo.
    auto& entry = zip.Add("resources.rtbl", Table());
    if (c.deflate) entry.Deflate();
    if (c.bad_crc) entry.central_crc = 0x12345678;
    ASSERT_TRUE(zip.WriteTo(path));
    ZipArchiveHandle archive = nullptr;
    // Opening succeeds even with the wrong checksum. The mismatch shows only when the table is
    // read, as a null table after EnsureFullBndLoaded.
    ASSERT_EQ(OpenArchive(path.c_str(), &archive), 0) << c.what;
    auto assets = BndAssets::LoadFromHandle(archive, path, {}, 0, true);
    assets->EnsureFullBndLoaded();
    EXPECT_EQ(assets->GetLoadedRtbl() != nullptr, c.loads) << c.what;
  }
}

}  // namespace
}  // namespace korvane
