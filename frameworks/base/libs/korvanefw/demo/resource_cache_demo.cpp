// Writes package caches with both chunks through GetBndCacheWriter, dumps
// one resource-table chunk, reads a few resources back through the resource
// library's cache reader, and shows that a cache whose flags now resolve
// differently is swept as stale.
//
//   resource_cache_demo [work dir] [packages]   (a temporary dir by default)
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iostream>
#include <sstream>

#include "bnd_cache/chunk_handler.h"
#include "bnd_cache/writer_entry.h"
#include "bnd_cache_testing/temp_dir.h"
#include "korvanefw/resource_cache_view.h"
#include "korvanefw_testing/package.h"
#include "rescache_testing/sample_tables.h"

using namespace korvane;
using bndcache::BndCache;
using bndcache::ChunkType;

// Runs the whole life of a set of caches against one resolver whose answer can be switched: write,
// write again, inspect, sweep, rewrite. The steps depend on each other, as the later ones work on
// the caches and names left by the earlier ones.
int main(int argc, char** argv) {
  bndcache::testing::TempDir temp;
  const std::string root = argc > 1 ? argv[1] : temp.path();
  const int count = argc > 2 ? atoi(argv[2]) : 20;
  const std::string cache_path = root + "/cache";
  // The root comes first because mkdir creates one level only. The results are ignored, so a work
  // dir kept from an earlier run is used again.
  mkdir(root.c_str(), 0755);
  mkdir(cache_path.c_str(), 0755);
  base::unique_fd cache_dir(open(cache_path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  std::vector<std::string> packages;
  for (int i = 0; i < count; ++i) {
    packages.push_back(root + "/app" + std::to_string(i) + ".bnd");
    restest::WritePackage(packages.back(), restest::SamplePackageFiles(static_cast<uint32_t>(i)));
  }

  uint32_t shiny = 0;  // the status the resolver answers for every flag
  int asked = 0;
  // Captures by reference: a later change of `shiny` alters the answers of this same resolver, and
  // `asked` adds up the flags of each request.
  const FeatureFlagResolver resolver = [&](std::unordered_map<uint32_t, FeatureFlagProperties>& f) {
    asked += static_cast<int>(f.size());
    for (auto& [index, p] : f) p.status = static_cast<FeatureFlagStatus>(shiny);
  };
  const BndCacheWriterInterface* writer = GetBndCacheWriter();
  std::vector<std::string> names;
  // Both rounds see the same packages and flag status, so the second shows how much is asked once
  // caches exist. Clearing the counter and the names makes each printed line cover its own round.
  for (int round = 1; round <= 2; ++round) {
    asked = 0;
    names.clear();
    writer->WriteCachesForBnds(packages, resolver, &names, cache_dir.get());
    printf("round %d: %zu caches written or kept, the resolver asked about %d flags\n", round,
           names.size(), asked);
  }

  auto cache = BndCache::OpenFromCachePath(names[0].c_str(), cache_dir.get());
  if (!cache.ok()) return 1;
  printf("%s: zip index %zu bytes, resource table %zu bytes\n", names[0].c_str(),
         cache->Chunk(ChunkType::kZipCache, 5).size(), cache->Chunk(ChunkType::kResourceCache, 9).size());
  std::ostringstream dump;
  bndcache::GetChunkHandler(ChunkType::kResourceCache)->AnalyzeChunk(dump, *cache);
  // The dump is collected in memory first so that only its first 24 lines need printing.
  std::istringstream lines(dump.str());
  std::string line;
  for (int n = 0; n < 24 && std::getline(lines, line); ++n) printf("%s\n", line.c_str());
  printf("  ...\n");

  auto view = BndAssets::ResourceCacheView::Create(cache->Chunk(ChunkType::kResourceCache, 9),
                                                    nullptr, false);
  // These keys leave out the package byte, which the format below prints as a fixed 0x7f: key
  // 0x10003 appears as 0x7f010003. A key that is not found prints nothing.
  for (uint32_t key : {0x10000u, 0x10003u, 0x20000u}) {
    const auto index = view->FindEntry(key);
    if (!index) continue;
    const auto entry = view->GetEntry(*index);
    printf("resource 0x7f%06x:", key);
    for (const auto& v : entry.values) {
      if (entry.bag) {
        // For a bag, data and type are not a value to print but the arguments DecodeBag needs to
        // find the items.
        printf(" [config %u: bag of %zu items]", v.config, view->DecodeBag(v.data, v.type).items.size());
      } else {
        printf(" [config %u: type 0x%02x data 0x%x]", v.config, v.type, v.data);
      }
    }
    printf("\n");
  }

  // The caches on disk were written while the resolver answered 0, so from here its answers differ
  // from those they were built with.
  shiny = 1;
  printf("a flag now resolves differently: the stale sweep removes %d caches\n",
         writer->RemoveStaleCaches(resolver, cache_dir.get()));
  names.clear();
  writer->WriteCachesForBnds(packages, resolver, &names, cache_dir.get());
  // Leaving the last name out of the span makes its cache the orphan: with 20 names, 19 are passed
  // as still in use.
  printf("rewritten: %zu caches; orphan sweep without the last package removes %d\n", names.size(),
         writer->RemoveOrphanedCaches(std::span(names).first(names.size() - 1), cache_dir.get()));
  return 0;
}
