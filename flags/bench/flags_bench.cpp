// A read-write flag after its first read against a read-only flag's constant
// accessor, in both variants, and the same cached flag read by eight threads
// at once against one thread (no shared write on the read path, so the
// per-thread cost should stay flat).
//
// The providers read a private storage directory written here, never the
// device's "/metadata/flagstore".
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <time.h>

#include <memory>
#include <string>

#include "flaggen_testing/korvane_content_res.h"
#include "flaggen_testing/usbflags_a.h"
#include "flagstore/storage_writer.h"
#include "korvane-bench/ratio_reporter.h"
#include "korvane/properties_test.h"
#include "korvane_content_res.h"
#include "usbflags_a.h"

namespace {

struct Fixture {
  flagstore_storage::testing::StorageDir dir;
  std::unique_ptr<korvane::content::res::flag_provider_interface> native;
  std::unique_ptr<usbflags_a::FlagProvider> lazy;

  Fixture() {
    namespace res = flaggen_testing::korvane_content_res;
    namespace usb = flaggen_testing::usbflags_a;
    dir.WritePackageMap("system", {{res::kPackage, 0, res::kFingerprint}, {usb::kPackage, 8, usb::kFingerprint}});
    dir.WriteValues("system", {0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0});
    korvane_test_set_property("ro.debuggable", "1");
    native = korvane::content::res::get_flag_provider_for_internal_testing(dir.path());
    lazy = std::make_unique<usbflags_a::FlagProvider>(
        usbflags_a::get_flag_provider_for_internal_testing(dir.path()));
    // First reads: from here on both answer from their caches.
    if (!native->bag_readwrite_flags() || !lazy->quiet_qdb_notification_update()) {
      fprintf(stderr, "flags_bench: the stored flags did not read true\n");
    }
  }
};

double ThreadCpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Reads `read` in the benchmark loop and records this thread's CPU time per
// read, averaged over the threads: the per-thread cost, whatever the
// machine's other load does to wall time.
template <typename Read>
void ReadLoop(benchmark::State& state, Read read) {
  const double start = ThreadCpuSeconds();
  for (auto _ : state) benchmark::DoNotOptimize(read());
  state.counters["cpu_per_read"] = benchmark::Counter(
      (ThreadCpuSeconds() - start) / static_cast<double>(state.iterations()),
      benchmark::Counter::kAvgThreads);
}

Fixture& F() {
  static Fixture* f = new Fixture();
  return *f;
}

void BM_ReadOnlyConstant(benchmark::State& state) {
  ReadLoop(state, [] { return korvane_content_res_use_new_flagstore_storage(); });
}
BENCHMARK(BM_ReadOnlyConstant)->ThreadRange(1, 8);

void BM_NativeReadWriteCached(benchmark::State& state) {
  korvane::content::res::flag_provider_interface& p = *F().native;
  ReadLoop(state, [&] { return p.bag_readwrite_flags(); });
}
BENCHMARK(BM_NativeReadWriteCached)->ThreadRange(1, 8);

void BM_LazyReadWriteCached(benchmark::State& state) {
  const usbflags_a::FlagProvider& p = *F().lazy;
  ReadLoop(state, [&] { return p.quiet_qdb_notification_update(); });
}
BENCHMARK(BM_LazyReadWriteCached)->ThreadRange(1, 8);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  F();
  korvane::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  printf("\nratios (same run; goals: cached read-write at most 2x the constant, eight threads\n"
         "within 1.5x of one thread per read):\n");
  reporter.PrintRatio("native read-write (cached) vs read-only constant",
                      "BM_NativeReadWriteCached/threads:1", "BM_ReadOnlyConstant/threads:1",
                      korvane::bench::Goal::AtMost(2.0));
  reporter.PrintRatio("lazy read-write (cached) vs read-only constant",
                      "BM_LazyReadWriteCached/threads:1", "BM_ReadOnlyConstant/threads:1",
                      korvane::bench::Goal::AtMost(2.0));
  // Per-thread CPU cost of a read on eight threads against one; the
  // read-only constant touches no data at all, so its ratio shows what the
  // machine itself (shared cores, other load) adds.
  auto per_thread = [&](const char* what, const std::string& name) {
    const double one = reporter.Counter(name + "/threads:1", "cpu_per_read");
    const double eight = reporter.Counter(name + "/threads:8", "cpu_per_read");
    if (one > 0 && eight > 0) {
      printf("  %-48s %8.2fx  (cpu per read, %s threads:8 / threads:1)\n", what, eight / one,
             name.c_str());
    }
  };
  per_thread("native read-write, 8 threads vs 1", "BM_NativeReadWriteCached");
  per_thread("lazy read-write, 8 threads vs 1", "BM_LazyReadWriteCached");
  per_thread("read-only constant, 8 threads vs 1 (yardstick)", "BM_ReadOnlyConstant");
  return 0;
}
