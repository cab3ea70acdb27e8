// The zip index build (open, collect and check the central directory, build
// the payload, have the zip library decode and check it) against a bare
// walk of the same central directory through the zip library, which reads
// each entry's local header just as the collection does.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <map>
#include <memory>
#include <string>

#include "bnd_cache/cache_writer.h"
#include "bnd_cache/chunk_handler.h"
#include "bnd_cache_testing/temp_dir.h"
#include "korvane-bench/ratio_reporter.h"
#include "zip_chunk_handler.h"
#include "zip_testing/zip_writer.h"
#include "zipaccess/zip_archive.h"

namespace {

using korvane::bndcache::BndCache;
using korvane::bndcache::BndCacheWriter;
using korvane::bndcache::ChunkOperationContext;
using korvane::bndcache::ChunkType;

constexpr int64_t kCounts[] = {1000, 10000, 100000};

korvane::bndcache::testing::TempDir& Dir() {
  static auto* dir = new korvane::bndcache::testing::TempDir();
  return *dir;
}

// A package of `count` entries shaped like an application's resources.
const std::string& Package(int64_t count) {
  static std::map<int64_t, std::string> packages;
  auto it = packages.find(count);
  if (it != packages.end()) return it->second;
  korvane::ziptest::ZipWriter zip;
  const char* dirs[] = {"res/drawable-hdpi/", "res/layout/", "res/values-fr/", "assets/fonts/",
                        "lib/x86_64/", "res/xml/"};
  for (int64_t i = 0; i < count; ++i) {
    zip.Add(std::string(dirs[i % 6]) + "item_" + std::to_string(i * 7919 % count) + ".bin", "d")
        .mod_time = static_cast<uint32_t>(i % 5);
  }
  zip.zip64_end = count > 0xFFFF;
  const std::string path = Dir().Join("app" + std::to_string(count) + ".bnd");
  zip.WriteTo(path);
  return packages[count] = path;
}

void BM_DirectoryWalk(benchmark::State& state) {
  const std::string& path = Package(state.range(0));
  for (auto _ : state) {
    ZipArchive* archive = nullptr;
    OpenArchiveRaw(path.c_str(), &archive, kZipOpenRaw);
    uint64_t sum = 0;
    ForEachEntry(archive, [&](std::string_view name, const ZipEntry64& entry) {
      sum += name.size() + static_cast<uint64_t>(entry.offset);
      return true;
    });
    benchmark::DoNotOptimize(sum);
    CloseArchive(archive);
  }
}

void BM_IndexBuild(benchmark::State& state) {
  RegisterZipChunkHandler();
  const std::string& path = Package(state.range(0));
  struct stat st;
  stat(path.c_str(), &st);
  const auto* handler = korvane::bndcache::GetChunkHandler(ChunkType::kZipCache);
  ChunkOperationContext context;  // a worker's: scratch reused across packages
  for (auto _ : state) {
    BndCacheWriter writer(path, BndCache::CacheNameForBndPath(path), st, -1);
    if (handler->WriteChunk(writer, context) != 0) state.SkipWithError("no index");
  }
}

BENCHMARK(BM_DirectoryWalk)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IndexBuild)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  korvane::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  printf("\nratios against the directory walk of this run (goal: at most 3x, flat in the count):\n");
  for (int64_t count : kCounts) {
    const std::string arg = "/" + std::to_string(count);
    reporter.PrintRatio("zip index build" + arg, "BM_IndexBuild" + arg, "BM_DirectoryWalk" + arg,
                        korvane::bench::Goal::AtMost(3.0));
  }
  benchmark::Shutdown();
  return 0;
}
