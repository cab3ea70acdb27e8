// The resource-table chunk and the batch writer:
//  - encoding a large table (30,000 strings in 40 configurations and 3,001
//    styles) into the chunk, against one load of the same table from its
//    package (open, extract, check): the encoding's cost in loads;
//  - packages per second for a batch of 2000 packages at 1, 2, 4 and 8
//    workers, warm (every cache up to date: the cost is the freshness check)
//    against a plain stat+open+read loop over the same files, and cold
//    (every cache written anew).
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "bnd_cache/cache_jobs.h"
#include "bnd_cache/cache_writer.h"
#include "bnd_cache/memoized_flag_context.h"
#include "bnd_cache_testing/temp_dir.h"
#include "korvane-bench/ratio_reporter.h"
#include "korvanefw/bnd_assets.h"
#include "korvanefw_testing/package.h"
#include "rescache/resource_chunk_handler.h"
#include "rescache_testing/sample_tables.h"

namespace {

using namespace korvane;
using bndcache::BndCache;
using bndcache::BndCacheWriter;
using bndcache::ChunkOperationContext;
using base::unique_fd;

constexpr uint32_t kEntries = 30000, kConfigs = 40;
// Large enough that starting the workers (a few hundred microseconds for
// eight threads here) does not hide how the per-package work scales: a warm
// batch of 200 packages takes under 2 ms in one worker.
constexpr int kPackages = 2000;

struct LargePackage {
  LargePackage() {
    path = dir.Join("large.bnd");
    restest::WritePackage(path, {{"resources.rtbl", restest::LargeTable(kEntries, kConfigs).Build()}});
    stat(path.c_str(), &st);
  }
  bndcache::testing::TempDir dir;
  std::string path;
  struct stat st;
};

LargePackage& Large() {
  static LargePackage* p = new LargePackage();
  return *p;
}

void BM_LoadTable(benchmark::State& state) {
  LargePackage& p = Large();
  for (auto _ : state) {
    ZipArchiveHandle archive = nullptr;
    OpenArchive(p.path.c_str(), &archive);
    auto assets = BndAssets::LoadFromHandle(archive, p.path, {}, 0x290, true);
    assets->EnsureFullBndLoaded();
    if (assets->GetLoadedRtbl() == nullptr) state.SkipWithError("load failed");
  }
}

void BM_EncodeTable(benchmark::State& state) {
  LargePackage& p = Large();
  static ResourceChunkHandler handler;
  ChunkOperationContext context;  // one per worker: its builder is reused
  context.Add(ResourceCacheOptions{true});
  uint32_t resources = 0;
  for (auto _ : state) {
    BndCacheWriter writer(p.path, "large.cache", p.st, -1);
    if (handler.WriteChunk(writer, context) != 0) state.SkipWithError("encode failed");
    const auto payload = writer.GetChunk(bndcache::ChunkType::kResourceCache);
    uint32_t count;
    memcpy(&count, payload.data(), 4);
    resources = count;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * resources);
  state.counters["resources"] = resources;
}

struct Batch {
  Batch() {
    mkdir(dir.Join("cache").c_str(), 0755);
    cache_dir.reset(open(dir.Join("cache").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    for (int i = 0; i < kPackages; ++i) {
      packages.push_back(dir.Join("app" + std::to_string(i) + ".bnd"));
      restest::WritePackage(packages.back(), restest::SamplePackageFiles(static_cast<uint32_t>(i)));
      caches.push_back(dir.Join("cache/" + BndCache::CacheNameForBndPath(packages.back())));
    }
  }
  void RemoveCaches() {
    for (const std::string& c : caches) unlink(c.c_str());
  }
  // What the batch writer does, with `workers` workers (the caller one of
  // them) taking packages from one counter.
  void Write(size_t workers) {
    MemoizedFlagContext flags(restest_resolver);
    std::atomic<size_t> next{0};
    auto work = [&] {
      ChunkOperationContext own(&flags.context());
      std::string name;
      for (size_t i; (i = next.fetch_add(1)) < packages.size();) {
        bndcache::WriteCacheForBnd(packages[i].c_str(), &own, &name, cache_dir.get());
      }
    };
    std::vector<std::thread> threads;
    for (size_t w = 1; w < workers; ++w) threads.emplace_back(work);
    work();
    for (auto& t : threads) t.join();
  }

  bndcache::testing::TempDir dir;
  unique_fd cache_dir;
  std::vector<std::string> packages, caches;
  FeatureFlagResolver restest_resolver = [](std::unordered_map<uint32_t, FeatureFlagProperties>& f) {
    for (auto& [index, p] : f) p.status = FeatureFlagStatus::Enabled;
  };
};

Batch& Packages() {
  static Batch* b = new Batch();
  return *b;
}

void BM_BatchWarm(benchmark::State& state) {
  Batch& b = Packages();
  b.Write(8);  // every cache up to date
  for (auto _ : state) b.Write(static_cast<size_t>(state.range(0)));
  state.SetItemsProcessed(state.iterations() * kPackages);
}

void BM_BatchCold(benchmark::State& state) {
  Batch& b = Packages();
  for (auto _ : state) {
    state.PauseTiming();
    b.RemoveCaches();
    state.ResumeTiming();
    b.Write(static_cast<size_t>(state.range(0)));
  }
  state.SetItemsProcessed(state.iterations() * kPackages);
}

// The plain work of a freshness check, one thread: stat the package, open
// its cache, read the first 72 bytes.
void BM_StatOpenReadLoop(benchmark::State& state) {
  Batch& b = Packages();
  b.Write(8);
  char buffer[72];
  for (auto _ : state) {
    for (int i = 0; i < kPackages; ++i) {
      struct stat st;
      stat(b.packages[i].c_str(), &st);
      unique_fd fd(open(b.caches[i].c_str(), O_RDONLY | O_CLOEXEC));
      if (read(fd.get(), buffer, sizeof buffer) != sizeof buffer) state.SkipWithError("short read");
    }
  }
  state.SetItemsProcessed(state.iterations() * kPackages);
}

BENCHMARK(BM_LoadTable)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EncodeTable)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StatOpenReadLoop)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_BatchWarm)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_BatchCold)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  printf("\nratios against yardsticks measured in this run:\n");
  reporter.PrintRatio("encoding a 30,000-entry table, in loads", "BM_EncodeTable", "BM_LoadTable",
                      bench::Goal::AtMost(3));
  reporter.PrintRatio("warm batch, 1 worker, per stat+open+read", "BM_BatchWarm/1/real_time",
                      "BM_StatOpenReadLoop");
  // Speed-ups are one worker's time over n workers' time.
  for (const char* kind : {"warm", "cold"}) {
    const std::string prefix = std::string(kind) == "warm" ? "BM_BatchWarm/" : "BM_BatchCold/";
    for (const char* workers : {"2", "4", "8"}) {
      const std::string name = prefix + workers + "/real_time";
      const bool goal = std::string(kind) == "warm" && std::string(workers) == "8";
      reporter.PrintRatio(std::string(kind) + " batch speed-up, " + workers + " workers",
                          prefix + "1/real_time", name,
                          goal ? bench::Goal::AtLeast(5) : bench::Goal{});
    }
  }
  benchmark::Shutdown();
  return 0;
}
