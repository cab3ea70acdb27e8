// Cost of opening a cache and of the freshness hash, each against the floor
// of the system calls it cannot avoid, measured in the same run:
//   OpenFromCachePath  vs  openat + fstat + mmap + munmap + close
//   Open (by package)  vs  that floor + stat of the package
//   stat + GenerateTargetCrc  vs  stat alone
// Each cache size runs separately: the cost must not grow with the file.
// Run: pkgcache_bench [--benchmark_repetitions=5] [--benchmark_filter=...];
// ratios (of medians, with repetitions) print at the end.
#include <fcntl.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>

#include <benchmark/benchmark.h>

#include "bnd_cache/bnd_cache.h"
#include "bnd_cache/target_crc.h"
#include "bnd_cache_testing/cache_image.h"
#include "bnd_cache_testing/temp_dir.h"
#include "korvane-bench/ratio_reporter.h"

namespace {

using korvane::bndcache::BndCache;

struct Fixture {
  korvane::bndcache::testing::TempDir root;
  std::string package = root.Join("base.bnd");
  int dir = -1;

  Fixture() {
    close(open(package.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
    BndCache::SetCacheDirectoryOverride(root.Join("cache"));
    dir = BndCache::GetCacheDirectoryFd(true).get();
  }

  // Writes the package's cache with a payload making the file `size` bytes.
  std::string WriteCache(size_t size) {
    struct stat st;
    stat(package.c_str(), &st);
    korvane::bndcache::testing::CacheImage image;
    image.target_hash = korvane::bndcache::GenerateTargetCrc(st);
    image.chunks = {{0, 5, std::string(size - 64, 'z')}};
    const std::string name = BndCache::CacheNameForBndPath(package);
    image.WriteTo(root.Join("cache/" + name));
    return name;
  }
};

Fixture& Shared() {
  static Fixture* fixture = new Fixture();
  return *fixture;
}

// The system calls any open of a mapped cache makes.
void OpenMapClose(int dir, const std::string& name) {
  int fd = openat(dir, name.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st;
  fstat(fd, &st);
  void* map = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
  benchmark::DoNotOptimize(*static_cast<volatile const uint32_t*>(map));
  close(fd);
  munmap(map, static_cast<size_t>(st.st_size));
}

void BM_Floor(benchmark::State& state) {
  Fixture& f = Shared();
  const std::string name = f.WriteCache(static_cast<size_t>(state.range(0)));
  for (auto _ : state) OpenMapClose(f.dir, name);
}

void BM_OpenFromCachePath(benchmark::State& state) {
  Fixture& f = Shared();
  const std::string name = f.WriteCache(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    auto result = BndCache::OpenFromCachePath(name.c_str(), f.dir);
    if (!result.ok()) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(result->File());
  }
}

void BM_FloorWithStat(benchmark::State& state) {
  Fixture& f = Shared();
  const std::string name = f.WriteCache(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    struct stat pkg;
    stat(f.package.c_str(), &pkg);
    OpenMapClose(f.dir, name);
  }
}

void BM_OpenByPackage(benchmark::State& state) {
  Fixture& f = Shared();
  f.WriteCache(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    auto result = BndCache::Open(f.package.c_str(), f.dir);
    if (!result.ok()) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(result->File());
  }
}

void BM_Stat(benchmark::State& state) {
  Fixture& f = Shared();
  for (auto _ : state) {
    struct stat st;
    benchmark::DoNotOptimize(stat(f.package.c_str(), &st));
  }
}

void BM_StatAndCrc(benchmark::State& state) {
  Fixture& f = Shared();
  for (auto _ : state) {
    struct stat st;
    stat(f.package.c_str(), &st);
    benchmark::DoNotOptimize(korvane::bndcache::GenerateTargetCrc(st));
  }
}

constexpr int64_t kSizes[] = {4 << 10, 1 << 20, 64 << 20};

void Sizes(benchmark::internal::Benchmark* b) {
  for (int64_t size : kSizes) b->Arg(size);
}

BENCHMARK(BM_Floor)->Apply(Sizes);
BENCHMARK(BM_OpenFromCachePath)->Apply(Sizes);
BENCHMARK(BM_FloorWithStat)->Apply(Sizes);
BENCHMARK(BM_OpenByPackage)->Apply(Sizes);
BENCHMARK(BM_Stat);
BENCHMARK(BM_StatAndCrc);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  korvane::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  printf("\nratios against the floor measured in this run:\n");
  for (int64_t size : kSizes) {
    const std::string arg = "/" + std::to_string(size);
    reporter.PrintRatio("OpenFromCachePath" + arg, "BM_OpenFromCachePath" + arg, "BM_Floor" + arg);
    reporter.PrintRatio("Open by package" + arg, "BM_OpenByPackage" + arg, "BM_FloorWithStat" + arg);
  }
  reporter.PrintRatio("stat + GenerateTargetCrc", "BM_StatAndCrc", "BM_Stat");
  benchmark::Shutdown();
  return 0;
}
