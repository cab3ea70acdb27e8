// A read-write flag after its first read against a read-only flag's constant
// accessor, in both variants, and the same cached flag read by eight threads
// at once against one thread (no shared write on the read path, so the
// per-thread cost should stay flat).
//
// The providers read a private storage directory written here, never the
// device's "/metadata/flagstore".
#include <benchmark/benchmark.h>
#include <stdio.h>

#include <memory>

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

Fixture& F() {
  static Fixture* f = new Fixture();
  return *f;
}

void BM_ReadOnlyConstant(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(korvane_content_res_use_new_flagstore_storage());
}
BENCHMARK(BM_ReadOnlyConstant)->ThreadRange(1, 8);

void BM_NativeReadWriteCached(benchmark::State& state) {
  korvane::content::res::flag_provider_interface& p = *F().native;
  for (auto _ : state) benchmark::DoNotOptimize(p.bag_readwrite_flags());
}
BENCHMARK(BM_NativeReadWriteCached)->ThreadRange(1, 8);

void BM_LazyReadWriteCached(benchmark::State& state) {
  const usbflags_a::FlagProvider& p = *F().lazy;
  for (auto _ : state) benchmark::DoNotOptimize(p.quiet_qdb_notification_update());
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
                      "BM_NativeReadWriteCached/threads:1", "BM_ReadOnlyConstant/threads:1");
  reporter.PrintRatio("lazy read-write (cached) vs read-only constant",
                      "BM_LazyReadWriteCached/threads:1", "BM_ReadOnlyConstant/threads:1");
  reporter.PrintRatio("native read-write, 8 threads vs 1", "BM_NativeReadWriteCached/threads:8",
                      "BM_NativeReadWriteCached/threads:1");
  reporter.PrintRatio("lazy read-write, 8 threads vs 1", "BM_LazyReadWriteCached/threads:8",
                      "BM_LazyReadWriteCached/threads:1");
  reporter.PrintRatio("read-only constant, 8 threads vs 1 (yardstick of the machine)",
                      "BM_ReadOnlyConstant/threads:8", "BM_ReadOnlyConstant/threads:1");
  return 0;
}
