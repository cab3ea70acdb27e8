// A short tour of the cache writer: packages written by the test zip writer
// get caches with a zip index, in parallel; the indexes open through the
// reader and the zip library; a second run finds them up to date; the
// orphan sweep keeps only the listed ones.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <iostream>
#include <string>
#include <vector>

#include "bnd_cache/cache_jobs.h"
#include "bnd_cache/maintenance.h"
#include "zip_chunk_handler.h"
#include "bnd_cache/memoized_flag_context.h"
#include "bnd_cache_testing/temp_dir.h"
#include "korvane-base/unique_fd.h"
#include "zip_testing/zip_writer.h"
#include "zipaccess/zip_archive.h"

using namespace korvane::bndcache;

int main() {
  testing::TempDir dir;
  std::vector<std::string> packages;
  for (int p = 0; p < 4; ++p) {
    korvane::ziptest::ZipWriter zip;
    zip.Add("KorvaneManifest.xml", "<manifest/>").Deflate();
    zip.Add("resources.arsc", std::string(3000, 'r')).Align(4);
    for (int i = 0; i < 300 * (p + 1); ++i) zip.Add("res/drawable/icon_" + std::to_string(i) + ".png", "png");
    packages.push_back(dir.Join("app" + std::to_string(p) + ".bnd"));
    zip.WriteTo(packages.back());
  }
  packages.push_back(packages[0]);  // listed twice: written once
  mkdir(dir.Join("cache").c_str(), 0755);
  korvane::base::unique_fd cache_dir(open(dir.Join("cache").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));

  std::vector<std::string> names;
  {
    korvane::MemoizedFlagContext memo(korvane::FeatureFlagResolver{});
    WriteCachesForBnds(packages, &memo.context(), &names, cache_dir);
  }
  printf("written: %zu caches\n", names.size());
  for (const std::string& path : {packages[0], packages[3]}) {
    OpenResult cache = BndCache::Open(path.c_str(), cache_dir);
    if (!cache.ok()) return 1;
    printf("%s:\n", BndCache::CacheNameForBndPath(path).c_str());
    GetChunkHandler(ChunkType::kZipCache)->AnalyzeChunk(std::cout, cache.value());
    std::cout.flush();
    // The zip library installs the stored index and finds entries through it.
    ZipArchive* archive = nullptr;
    OpenArchiveRaw(path.c_str(), &archive, kZipOpenRaw);
    ZipEntry64 entry;
    const bool installed = InitializeCacheFromChunk(archive, cache->Chunk(ChunkType::kZipCache, 5)) == 0;
    printf("  index accepted: %s; res/drawable/icon_7.png at offset %lld\n", installed ? "yes" : "no",
           FindEntry(archive, "res/drawable/icon_7.png", &entry) == 0 ? static_cast<long long>(entry.offset) : -1LL);
    CloseArchive(archive);
  }
  std::vector<std::string> again;
  {
    korvane::MemoizedFlagContext memo(korvane::FeatureFlagResolver{});
    WriteCachesForBnds(packages, &memo.context(), &again, cache_dir);
  }
  printf("second run: %zu caches up to date\n", again.size());
  std::vector<std::string> keep = {names[1], names[0]};
  const int removed = RemoveOrphanedCaches(keep, cache_dir);
  printf("orphan sweep removed %d, kept %d\n", removed, GetCacheCount(cache_dir));
  return 0;
}
