// The cache file writer against the plain way to install the same bytes:
// open a temporary file, write, fdatasync, rename.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "bnd_cache/cache_writer.h"
#include "bnd_cache_testing/temp_dir.h"
#include "korvane-base/file.h"
#include "korvane-base/unique_fd.h"
#include "korvane-bench/ratio_reporter.h"

namespace {

using korvane::base::unique_fd;
using korvane::bndcache::BndCache;
using korvane::bndcache::BndCacheWriter;
using korvane::bndcache::ChunkType;

// The chunks are 256 KiB and 768 KiB, so the payloads together come to exactly 1 MiB; header,
// descriptors and padding are extra.
constexpr size_t kZipPayload = 256 << 10;
constexpr size_t kResourcePayload = (1 << 20) - kZipPayload;

// Each benchmark builds its own directory tree. The temporary directory is declared first and so
// destroyed last, after the directory descriptor has been closed.
struct Fixture {
  Fixture() {
    package = dir.Join("app.bnd");
    korvane::base::WriteStringToFd(
        "package", unique_fd(open(package.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644)));
    mkdir(dir.Join("cache").c_str(), 0755);
    cache_dir.reset(open(dir.Join("cache").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    // Taken once the package is written and closed, so the stat describes the finished file.
    stat(package.c_str(), &st);
  }
  korvane::bndcache::testing::TempDir dir;
  std::string package;
  unique_fd cache_dir;
  struct stat st;
};

void BM_BndCacheWriter(benchmark::State& state) {
  Fixture f;
  const std::string zip(kZipPayload, 'z'), res(kResourcePayload, 'r');
  const std::string name = BndCache::CacheNameForBndPath(f.package);
  for (auto _ : state) {
    // A new writer per iteration keeps its setup and payload copies in the measured time.
    // CacheUpToDate is not asked, so an existing cache does not shorten the work.
    BndCacheWriter writer(f.package, name, f.st, f.cache_dir);
    writer.AddChunk(ChunkType::kZipCache, 5, std::string(zip));
    writer.AddChunk(ChunkType::kResourceCache, 9, std::string(res));
    if (writer.Write() != 0) state.SkipWithError("write failed");
  }
}

// The same bytes (header, padding and both payloads) in one buffer.
void BM_PlainWriteSyncRename(benchmark::State& state) {
  Fixture f;
  std::string bytes;
  {
    // One untimed write produces the image, which is read back so that both benchmarks install
    // identical bytes.
    BndCacheWriter writer(f.package, "image", f.st, f.cache_dir);
    writer.AddChunk(ChunkType::kZipCache, 5, std::string(kZipPayload, 'z'));
    writer.AddChunk(ChunkType::kResourceCache, 9, std::string(kResourcePayload, 'r'));
    writer.Write();
    korvane::base::ReadFileToString(f.dir.Join("cache/image"), &bytes);
  }
  const int dir = f.cache_dir.get();
  for (auto _ : state) {
    // The writer's copies of the payloads are part of its cost; so is
    // making the bytes here.
    std::string copy = bytes;
    unique_fd fd(openat(dir, "plain.tmp", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!korvane::base::WriteStringToFd(copy, fd) || fdatasync(fd.get()) != 0) {
      state.SkipWithError("write failed");
    }
    // Closed before the rename, in the same order as the writer's own steps.
    fd.reset();
    renameat(dir, "plain.tmp", dir, "plain.cache");
  }
}

// Wall time is compared because much of the cost is waiting in fdatasync, which CPU time would
// leave out.
BENCHMARK(BM_PlainWriteSyncRename)->UseRealTime();
BENCHMARK(BM_BndCacheWriter)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  korvane::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  printf("\nratios against the yardstick measured in this run (goal: at most 1.2x):\n");
  // The reporter gets its results during the run above, so the ratio can only be printed after it.
  reporter.PrintRatio("BndCacheWriter, 1 MiB in two chunks", "BM_BndCacheWriter",
                      "BM_PlainWriteSyncRename", korvane::bench::Goal::AtMost(1.2));
  benchmark::Shutdown();
  return 0;
}
