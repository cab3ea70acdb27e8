// Read-path cost of the client against yardsticks measured in the same run:
//   lookup + copy   vs std::unordered_map::find + copy of the same payload,
//   full-map sweep  vs memcpy of the same slot bytes.
// A counting operator new checks that no read path allocates.
//
//   build/frameworks/native/libs/cpustats/bench/cpustats_bench
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <array>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>

#include "cpumeter_common/client.h"
#include "cpumeter_common/testing/map_writer.h"
#include "korvane-bench/ratio_reporter.h"
#include "korvane-testing/counting_allocator.h"

namespace cpumeter_common {
namespace {

using testing::MapSet;

// Four clusters give a thread record 4 cycle words, or 32 bytes, and the yardstick table below
// stores the same 4 words per key, so both lookups copy equal payloads.
constexpr uint16_t kClusters = 4;
constexpr uint16_t kFrequencies = 32;
constexpr uint32_t kCapacity = 4096;
constexpr int32_t kLookupKeys = 2048;  // half full: realistic probe lengths

// Read benchmarks whose allocation counts must be zero.
std::vector<std::string> g_read_paths;

// Holds two map sets for two kinds of work. `half` is filled by key insertion and serves the
// lookups; `full` has every slot occupied and serves the sweeps. `table` mirrors the thread keys
// of `half` for the std::unordered_map yardstick. The clients are optional so that they can stay
// empty until the constructor body has filled the maps.
struct Fixture {
  Fixture() : half(Dims(), kCapacity), full(Dims(), kCapacity) {
    uint64_t words[kClusters + kFrequencies];
    for (int32_t k = 0; k < kLookupKeys; ++k) {
      // Every payload word of an entry equals its key index: k = 3 gives thread 1021, uid 10003
      // and words that are all 3.
      std::fill(std::begin(words), std::end(words), static_cast<uint64_t>(k));
      half.thread.insert_pid(1000 + k * 7, 1, 10000, abi::LIVE, words);
      half.uid.insert_uid(10000 + k, abi::LIVE, words);
      table[1000 + k * 7].fill(static_cast<uint64_t>(k));
    }
    // Entries are placed by explicit slot number instead of by key insertion, one for each of the
    // 4096 slots. `words` still holds the last value of the loop above, 2047, in every element.
    for (uint32_t s = 0; s < kCapacity; ++s) {
      full.thread.put_pid(s, static_cast<int32_t>(s), 1, 10000, abi::LIVE, words);
      full.uid.put_uid(s, 10000 + s, abi::LIVE, words);
    }
    half_map.emplace(std::move(half.open_client()).value());
    full_map.emplace(std::move(full.open_client()).value());
  }
  static abi::MapDimensions Dims() { return abi::MapDimensions::for_test(kClusters, kFrequencies); }

  MapSet half;
  MapSet full;
  std::optional<CpuStatsSharedMap> half_map;
  std::optional<CpuStatsSharedMap> full_map;
  std::unordered_map<int32_t, std::array<uint64_t, kClusters>> table;
};

// The fixture is built on the first call and never deleted, so no static destructor can tear down
// the maps at exit. main() calls this early because the first call pays for the whole setup.
Fixture& F() {
  static Fixture* fixture = new Fixture;
  return *fixture;
}

// Runs `body` per iteration and reports allocations per iteration.
template <typename Body>
void Measure(benchmark::State& state, Body&& body) {
  // The count is taken after the caller's own setup, so buffers allocated before Measure() do not
  // show up in the result.
  const uint64_t before = korvane::testing::AllocationCount();
  for (auto _ : state) body();
  // kAvgIterations divides the difference by the iteration count: 2000 allocations over 1000
  // iterations are reported as 2.
  state.counters["allocs"] = benchmark::Counter(
      static_cast<double>(korvane::testing::AllocationCount() - before), benchmark::Counter::kAvgIterations);
}

void BM_LookupThreadCycles(benchmark::State& state) {
  const CpuStatsSharedMap& map = *F().half_map;
  uint64_t out[kClusters];
  int32_t k = 0;
  Measure(state, [&] {
    auto r = map.read_thread_cycles(1000 + k * 7, out);
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(out);
    // Steps through every inserted key and wraps, so each lookup asks for a present key: after k =
    // 2047 (thread 15329) comes k = 0 (thread 1000) again.
    k = (k + 1) % kLookupKeys;
  });
}
BENCHMARK(BM_LookupThreadCycles);

// Uses the same key sequence and the same 32-byte result as BM_LookupThreadCycles. The two must
// stay alike, since main() divides one by the other.
void BM_UnorderedMapFindCopy(benchmark::State& state) {
  const auto& table = F().table;
  uint64_t out[kClusters];
  int32_t k = 0;
  Measure(state, [&] {
    auto it = table.find(1000 + k * 7);
    if (it != table.end()) memcpy(out, it->second.data(), sizeof(out));
    benchmark::DoNotOptimize(out);
    k = (k + 1) % kLookupKeys;
  });
}
BENCHMARK(BM_UnorderedMapFindCopy);

// Has no yardstick in main(); it is there for its own timing and for the allocation check. The
// same holds for BM_UidState and BM_BatchThreadCycles.
void BM_LookupUidFreqTimes(benchmark::State& state) {
  const CpuStatsSharedMap& map = *F().half_map;
  uint64_t out[kFrequencies];
  uint32_t k = 0;
  Measure(state, [&] {
    auto r = map.read_uid_cpu_freq_times_ns(10000 + k, out);
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(out);
    k = (k + 1) % kLookupKeys;
  });
}
BENCHMARK(BM_LookupUidFreqTimes);

void BM_UidState(benchmark::State& state) {
  const CpuStatsSharedMap& map = *F().half_map;
  uint32_t k = 0;
  Measure(state, [&] {
    auto r = map.uid_state(10000 + k);
    benchmark::DoNotOptimize(r);
    k = (k + 1) % kLookupKeys;
  });
}
BENCHMARK(BM_UidState);

void BM_BatchThreadCycles(benchmark::State& state) {
  const CpuStatsSharedMap& map = *F().half_map;
  static int32_t tids[256];
  // These are the first 256 keys of the half-full map, so all of them are present. One iteration
  // covers all 256 threads, so its time has to be divided by 256 before it is compared with a
  // single lookup.
  for (int i = 0; i < 256; ++i) tids[i] = 1000 + i * 7;
  static uint64_t out[256 * kClusters];
  Measure(state, [&] {
    auto r = map.read_threads_cycles(tids, out);
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(out);
  });
}
BENCHMARK(BM_BatchThreadCycles);

// A sweep of a full map, counted in the bytes of the slots it walks.
template <auto Sweep>
void SweepBench(benchmark::State& state, testing::MapWriter& writer, size_t record_words) {
  const CpuStatsSharedMap& map = *F().full_map;
  // Two leading words plus one record per slot: for threads that is 2 + 4096 * 8 = 32770 words.
  // The vector is allocated here, outside Measure(), to keep it out of the allocation count.
  std::vector<uint64_t> out(2 + size_t{kCapacity} * record_words);
  Measure(state, [&] {
    auto r = (map.*Sweep)(out);
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(out.data());
  });
  // Counts the slot bytes walked, not the words written to `out`, so the throughput has the same
  // base as MemcpyBench.
  state.SetBytesProcessed(int64_t(state.iterations()) * kCapacity * writer.stride());
}

// The yardstick: memcpy of the same slot bytes.
void MemcpyBench(benchmark::State& state, testing::MapWriter& writer) {
  const size_t bytes = size_t{kCapacity} * writer.stride();
  std::vector<uint8_t> out(bytes);
  Measure(state, [&] {
    // One copy starting at slot 0 covers the whole table because slots follow each other at
    // stride() distance.
    memcpy(out.data(), writer.slot(0), bytes);
    benchmark::DoNotOptimize(out.data());
  });
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}

void BM_SweepAllThreads(benchmark::State& state) {
  // A thread record is tid, state, tgid and uid followed by one word per cluster, hence kClusters
  // + 4.
  SweepBench<&CpuStatsSharedMap::read_all_threads>(state, F().full.thread, kClusters + 4);
}
BENCHMARK(BM_SweepAllThreads);

void BM_MemcpyThreadSlots(benchmark::State& state) { MemcpyBench(state, F().full.thread); }
BENCHMARK(BM_MemcpyThreadSlots);

void BM_SweepUidFreqTimes(benchmark::State& state) {
  SweepBench<&CpuStatsSharedMap::read_uids_cpu_freq_times_ns>(state, F().full.uid,
                                                              kFrequencies + 2);
}
BENCHMARK(BM_SweepUidFreqTimes);

void BM_MemcpyUidSlots(benchmark::State& state) { MemcpyBench(state, F().full.uid); }
BENCHMARK(BM_MemcpyUidSlots);

}  // namespace
}  // namespace cpumeter_common

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  cpumeter_common::F();  // build the maps before anything is timed
  korvane::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  printf("\nratios (same run):\n");
  // The names must match the registered benchmark functions, since the reporter finds the finished
  // runs by them. The exit status computed below depends on the allocation counts alone, not on
  // these ratios.
  reporter.PrintRatio("lookup + copy vs unordered_map find + copy", "BM_LookupThreadCycles",
                      "BM_UnorderedMapFindCopy", korvane::bench::Goal::AtMost(2.5));
  reporter.PrintRatio("sweep of all threads vs memcpy", "BM_SweepAllThreads", "BM_MemcpyThreadSlots",
                      korvane::bench::Goal::AtMost(2.0));
  reporter.PrintRatio("sweep of uid frequency times vs memcpy", "BM_SweepUidFreqTimes",
                      "BM_MemcpyUidSlots");
  // The read paths must not allocate: any allocation fails the run.
  int failures = 0;
  // Lists only the client's read paths; the unordered_map and memcpy yardsticks are not held to
  // the rule.
  for (const char* name : {"BM_LookupThreadCycles", "BM_LookupUidFreqTimes", "BM_UidState",
                           "BM_BatchThreadCycles", "BM_SweepAllThreads", "BM_SweepUidFreqTimes"}) {
    const double allocs = reporter.Counter(name, "allocs");
    // An exact comparison is right here: a count of zero averages to exactly 0, while a single
    // allocation in the whole run leaves a non-zero fraction.
    if (allocs != 0) {
      printf("  %s allocates %.3f times per call\n", name, allocs);
      ++failures;
    }
  }
  if (failures == 0) printf("allocations on read paths: 0\n");
  return failures == 0 ? 0 : 1;
}
