// Seeding a tree of a few hundred files (300 MiB in all) with the copy
// workers, against `cp --reflink=never` of the same files measured in the
// same run, first on the temporary directory's file system, then into
// /dev/shm (another file system, as /data is on a device). The workers
// sync every file; "cp + sync" is the yardstick that does so too.
//
// Sources: $TMPDIR (or /tmp). Prints one ratio per yardstick at the end.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "aotseed/aotseed.h"
#include "korvane-logging/logging.h"
#include "korvane-bench/ratio_reporter.h"

namespace {

constexpr int kFiles = 300;
constexpr size_t kMiB = 1024 * 1024;

struct Tree {
  std::string root;  // holds src/
  std::vector<std::string> names;
};

bool Shell(const std::string& command) { return system(command.c_str()) == 0; }

std::string MakeDir(const std::string& base) {
  std::string path = base + "/aotseed-bench.XXXXXX";
  return mkdtemp(path.data()) != nullptr ? path : std::string();
}

// Sizes from 256 KiB to about 1.75 MiB, 300 MiB in all.
Tree& Source() {
  static Tree* tree = [] {
    auto* t = new Tree;
    const char* tmp = getenv("TMPDIR");
    t->root = MakeDir(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp");
    mkdir((t->root + "/src").c_str(), 0755);
    std::string block(2 * kMiB, '\0');
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 2654435761u) >> 24);
    for (int i = 0; i < kFiles; ++i) {
      const std::string name = "system@app@App" + std::to_string(i) + "@App.bnd@classes.bcx";
      const size_t size = kMiB / 4 + (static_cast<size_t>(i) % 7) * (kMiB / 4);
      const int fd = open((t->root + "/src/" + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0 || write(fd, block.data(), size) != static_cast<ssize_t>(size)) abort();
      close(fd);
      t->names.push_back(name);
    }
    return t;
  }();
  return *tree;
}

struct Target {
  const char* label;
  std::string base;  // a directory on the file system to copy into
};

std::string Fresh(const Target& target) {
  const std::string dir = MakeDir(target.base);
  if (dir.empty()) abort();
  return dir;
}

void Remove(const std::string& dir) { Shell("rm -rf '" + dir + "'"); }

void BM_Seed(benchmark::State& state, Target target) {
  Tree& tree = Source();
  for (auto _ : state) {
    state.PauseTiming();
    const std::string dst = Fresh(target);
    std::vector<aotseed::CopyPair> pairs;
    for (const std::string& name : tree.names) pairs.push_back({tree.root + "/src/" + name, dst + "/" + name});
    state.ResumeTiming();
    aotseed::run(pairs);
    state.PauseTiming();
    Remove(dst);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 300 * static_cast<int64_t>(kMiB));
}

void BM_Cp(benchmark::State& state, Target target, bool sync) {
  Tree& tree = Source();
  for (auto _ : state) {
    state.PauseTiming();
    const std::string dst = Fresh(target);
    std::string command = "cp --reflink=never -t '" + dst + "' '" + tree.root + "'/src/*";
    if (sync) command += " && sync -f '" + dst + "'";
    state.ResumeTiming();
    if (!Shell(command)) state.SkipWithError("cp failed");
    state.PauseTiming();
    Remove(dst);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 300 * static_cast<int64_t>(kMiB));
}

}  // namespace

int main(int argc, char** argv) {
  // Warnings only: one info line per file would measure the log, not the copy.
  korvane::logging::InitPlatformLogger(std::nullopt, korvane::logging::Level::Warn);
  umask(aotseed::kUmask);
  const char* tmp = getenv("TMPDIR");
  const Target same{"same_fs", tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp"};
  const Target cross{"cross_fs", "/dev/shm"};
  for (const Target& t : {same, cross}) {
    benchmark::RegisterBenchmark((std::string("seed/") + t.label).c_str(), BM_Seed, t)
        ->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RegisterBenchmark((std::string("cp/") + t.label).c_str(), BM_Cp, t, false)
        ->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RegisterBenchmark((std::string("cp_sync/") + t.label).c_str(), BM_Cp, t, true)
        ->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
  }
  benchmark::Initialize(&argc, argv);
  korvane::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  printf("\naotseed against cp --reflink=never of the same files (time ratios):\n");
  for (const Target& t : {same, cross}) {
    const std::string fs = t.label;
    reporter.PrintRatio(fs + ": aotseed / cp", "seed/" + fs, "cp/" + fs);
    reporter.PrintRatio(fs + ": aotseed / cp + sync", "seed/" + fs, "cp_sync/" + fs);
  }
  Remove(Source().root);
  benchmark::Shutdown();
  return 0;
}
