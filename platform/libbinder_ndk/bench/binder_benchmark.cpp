// Parcel and loopback transport costs, each printed against a yardstick
// measured in the same run: memcpy of the same bytes for parcel work (and,
// for many small values, the same calls to a minimal C API), a two-thread
// futex ping-pong for a two-way call.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <korvane/binder_ndk.h>
#include <korvane/binder_test.h>
#include "korvane-bench/context_switches.h"
#include "korvane-bench/futex_ping_pong.h"
#include "korvane-bench/ratio_reporter.h"
#include "mini_parcel.h"

namespace {

// 1 MiB of int32 values, 262,144 of them. Int32Alloc relies on each destination vector having
// exactly this size.
constexpr size_t kArrayInts = (1 << 20) / sizeof(int32_t);
constexpr int kStructs = 10000;
// One small structured value: size prefix, int32, int64, float.
constexpr size_t kStructBytes = 20;

// The yardstick for BM_ParcelArray. `mid` plays the part of the parcel's buffer, so one iteration
// copies the array twice, as a write and a read do.
void BM_MemcpyArray(benchmark::State& state) {
  std::vector<int32_t> src(kArrayInts, 7), mid(kArrayInts), dst(kArrayInts);
  for (auto _ : state) {
    memcpy(mid.data(), src.data(), kArrayInts * 4);  // the write
    memcpy(dst.data(), mid.data(), kArrayInts * 4);  // the read
    // Nothing else uses the copied data, so without these two calls the compiler could drop the
    // copies.
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
}

// Hands out the vector's existing storage instead of resizing it, so no allocation by the
// benchmark is timed. A length above kArrayInts is refused, because the buffer would be too short
// for it.
bool Int32Alloc(void* data, int32_t length, int32_t** buffer) {
  *buffer = static_cast<std::vector<int32_t>*>(data)->data();
  return length <= static_cast<int32_t>(kArrayInts);
}

void BM_ParcelArray(benchmark::State& state) {
  std::vector<int32_t> src(kArrayInts, 7), dst(kArrayInts);
  // One parcel serves all iterations and is reset in each, which keeps its creation and deletion
  // out of the timing.
  KParcel* p = KParcel_create();
  for (auto _ : state) {
    KParcel_reset(p);
    KParcel_writeInt32Array(p, src.data(), static_cast<int32_t>(kArrayInts));
    KParcel_setDataPosition(p, 0);
    if (KParcel_readInt32Array(p, &dst, Int32Alloc) != STATUS_OK) state.SkipWithError("read");
    benchmark::DoNotOptimize(dst.data());
  }
  KParcel_delete(p);
}

// The yardstick for BM_ParcelStructs: the same 20 bytes per value, copied one value at a time and
// in two passes, first all writes and then all reads.
void BM_MemcpyStructs(benchmark::State& state) {
  struct Value {
    int32_t size, a;
    int64_t b;
    float c;
  } __attribute__((packed));
  // 4 + 4 + 8 + 4 = 20 holds only because the struct is packed; the alignment of the int64 would
  // otherwise round it up to 24.
  static_assert(sizeof(Value) == kStructBytes);
  std::vector<Value> src(kStructs, Value{20, 1, 2, 3.0f}), dst(kStructs);
  std::vector<uint8_t> wire(kStructs * kStructBytes);
  for (auto _ : state) {
    for (int i = 0; i < kStructs; ++i) memcpy(&wire[i * kStructBytes], &src[i], kStructBytes);
    for (int i = 0; i < kStructs; ++i) memcpy(&dst[i], &wire[i * kStructBytes], kStructBytes);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
}

// Each value costs 15 parcel calls: nine to write it, counting those that patch the size, and six
// to read it back. The label printed in main quotes that number, and BM_MiniStructs has to make
// the same calls for their ratio to mean anything.
void BM_ParcelStructs(benchmark::State& state) {
  KParcel* p = KParcel_create();
  for (auto _ : state) {
    KParcel_reset(p);
    for (int i = 0; i < kStructs; ++i) {
      // Size prefix written as a placeholder and patched, as bindings do.
      int32_t start = KParcel_getDataPosition(p);
      KParcel_writeInt32(p, 0);
      KParcel_writeInt32(p, i);
      KParcel_writeInt64(p, i * 3LL);
      KParcel_writeFloat(p, 1.5f);
      int32_t end = KParcel_getDataPosition(p);
      KParcel_setDataPosition(p, start);
      // Always 20 here. The position must then go back to `end`, or the next value would overwrite
      // this one's fields.
      KParcel_writeInt32(p, end - start);
      KParcel_setDataPosition(p, end);
    }
    KParcel_setDataPosition(p, 0);
    int64_t sum = 0;
    for (int i = 0; i < kStructs; ++i) {
      int32_t start = KParcel_getDataPosition(p), size, a;
      int64_t b;
      float c;
      KParcel_readInt32(p, &size);
      KParcel_readInt32(p, &a);
      KParcel_readInt64(p, &b);
      KParcel_readFloat(p, &c);
      // The four reads already end at start + size, so this moves nothing; it is there because a
      // reader of framed values makes this call.
      KParcel_setDataPosition(p, start + size);
      // Summing the fields gives the reads a result that DoNotOptimize can keep alive.
      sum += a + b;
    }
    benchmark::DoNotOptimize(sum);
  }
  KParcel_delete(p);
}

// The same calls against the least a C API of this shape can cost.
void BM_MiniStructs(benchmark::State& state) {
  MiniParcel* p = MiniParcel_create();
  for (auto _ : state) {
    MiniParcel_reset(p);
    for (int i = 0; i < kStructs; ++i) {
      int32_t start = MiniParcel_getDataPosition(p);
      // This sequence mirrors BM_ParcelStructs call for call, so a change to one loop belongs in
      // the other as well.
      MiniParcel_writeInt32(p, 0);
      MiniParcel_writeInt32(p, i);
      MiniParcel_writeInt64(p, i * 3LL);
      MiniParcel_writeFloat(p, 1.5f);
      int32_t end = MiniParcel_getDataPosition(p);
      MiniParcel_setDataPosition(p, start);
      MiniParcel_writeInt32(p, end - start);
      MiniParcel_setDataPosition(p, end);
    }
    MiniParcel_setDataPosition(p, 0);
    int64_t sum = 0;
    for (int i = 0; i < kStructs; ++i) {
      int32_t start = MiniParcel_getDataPosition(p), size, a;
      int64_t b;
      float c;
      MiniParcel_readInt32(p, &size);
      MiniParcel_readInt32(p, &a);
      MiniParcel_readInt64(p, &b);
      MiniParcel_readFloat(p, &c);
      MiniParcel_setDataPosition(p, start + size);
      sum += a + b;
    }
    benchmark::DoNotOptimize(sum);
  }
  MiniParcel_delete(p);
}

void BM_FutexPingPong(benchmark::State& state) {
  using korvane::bench::AwaitChange;
  using korvane::bench::Post;
  std::atomic<uint32_t> ping{0}, pong{0};
  // A value the counter would reach only after more than four billion rounds, so it can serve as
  // the signal to stop.
  constexpr uint32_t kStop = UINT32_MAX;
  std::thread peer([&] {
    for (uint32_t seen = 0;;) {
      // Sleeps until `ping` differs from the last value handled, then echoes the new value through
      // `pong`.
      seen = AwaitChange(&ping, seen);
      if (seen == kStop) return;
      Post(&pong, seen);
    }
  });
  uint32_t n = 0;
  korvane::bench::ContextSwitches switches;
  for (auto _ : state) {
    Post(&ping, ++n);
    // `pong` still holds the previous round's number until the peer answers. In the first round n
    // is 1, so this waits for `pong` to leave 0.
    AwaitChange(&pong, n - 1);
  }
  // Reported before the stop signal, so that ending the peer is not counted. The join has to
  // follow, since the thread uses `ping` and `pong` by reference.
  switches.Report(state);
  Post(&ping, kStop);
  peer.join();
}

void* OnCreate(void* args) { return args; }
void OnDestroy(void*) {}
// Answers every code with the argument plus one; the work is kept tiny so that the transport
// dominates the time.
binder_status_t OnTransact(KIBinder*, transaction_code_t, const KParcel* in, KParcel* out) {
  int32_t v;
  KParcel_readInt32(in, &v);
  return KParcel_writeInt32(out, v + 1);
}

void BM_LoopbackRoundTrip(benchmark::State& state) {
  // Static because the benchmark library may run this function several times, while the class
  // needs defining only once.
  static KIBinder_Class* clazz =
      KIBinder_Class_define("korvane.bench.IEcho", OnCreate, OnDestroy, OnTransact);
  // The service lives in a loopback process of its own; this thread calls
  // it through its proxy.
  KBinderProcess self = KBinderTest_enterProcess(KBinderTest_newProcess());
  KIBinder* local = KIBinder_new(clazz, nullptr);
  KBinderTest_enterProcess(self);
  KIBinder* proxy = KBinderTest_viewFrom(local, self);
  if (!KIBinder_isRemote(proxy) || !KIBinder_associateClass(proxy, clazz)) {
    state.SkipWithError("no proxy");
  }
  int32_t v = 0;
  korvane::bench::ContextSwitches switches;
  for (auto _ : state) {
    KParcel* in = nullptr;
    KIBinder_prepareTransaction(proxy, &in);
    KParcel_writeInt32(in, v);
    KParcel* out = nullptr;
    if (KIBinder_transact(proxy, FIRST_CALL_TRANSACTION, &in, &out, 0) != STATUS_OK) {
      state.SkipWithError("transact");
      break;
    }
    // The reply becomes the next argument, so each call depends on the one before it.
    KParcel_readInt32(out, &v);
    KParcel_delete(out);
  }
  switches.Report(state);
  KIBinder_decStrong(proxy);
  KIBinder_decStrong(local);
}

}  // namespace

BENCHMARK(BM_MemcpyArray);
BENCHMARK(BM_ParcelArray);
BENCHMARK(BM_MemcpyStructs);
BENCHMARK(BM_ParcelStructs);
BENCHMARK(BM_MiniStructs);
// Much of a round trip is spent asleep or on another thread, which this thread's CPU time would
// miss. UseRealTime also adds "/real_time" to the reported name, and the lookups in main must
// spell it that way.
BENCHMARK(BM_FutexPingPong)->UseRealTime();
BENCHMARK(BM_LoopbackRoundTrip)->UseRealTime();

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // The round trips above are not CPU time on this thread alone.
  korvane::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nRatios (time per iteration against the yardstick of the same run):\n");
  // Results are looked up by benchmark name, so renaming a benchmark function means changing these
  // strings too.
  reporter.PrintRatio("parcel write+read, 1 MiB int32 array", "BM_ParcelArray", "BM_MemcpyArray");
  reporter.PrintRatio("parcel write+read, 10,000 structured values", "BM_ParcelStructs",
                      "BM_MemcpyStructs");
  reporter.PrintRatio("the same 15 calls per value, against a minimal C API", "BM_ParcelStructs",
                      "BM_MiniStructs");
  // The only ratio with a goal: a loopback call may take at most 1.3 times as long as the bare
  // futex exchange.
  reporter.PrintRatio("loopback two-way round trip", "BM_LoopbackRoundTrip/real_time",
                      "BM_FutexPingPong/real_time", korvane::bench::Goal::AtMost(1.3));
  // A round trip costs what its sleeps and wakes cost: the cause of a gap.
  korvane::bench::ContextSwitches::Print(reporter, "BM_LoopbackRoundTrip/real_time",
                                         "BM_FutexPingPong/real_time");
  benchmark::Shutdown();
  return 0;
}
