// What generated bindings add:
//  - to a transaction: a two-way call through the binding against the same
//    call made with the C API by hand (token, one int32 out, status header
//    and one int32 back), both over the loopback transport; the ratio is
//    printed as the counter "x_raw";
//  - to many small values: 10,000 parcelables written and read through the
//    generated code against the same wire form written by hand over a
//    minimal C API of the platform's shape (mini_parcel.h).
#include <chrono>
#include <cstdio>
#include <vector>

#include <benchmark/benchmark.h>
#include <ifgen/korvane/ifgen/bench.h>
#include <ifgen/korvane/ifgen/test.h>
#include <korvane/binder_test.h>

#include "korvane-bench/ratio_reporter.h"
#include "mini_parcel.h"

namespace test = ifgen::korvane::ifgen::test;
using binder_safe::Status;

namespace {

// Does next to no work per call, so what gets timed is the transaction and the binding around it.
class Echo : public test::ICallback {
 public:
  Status onEvent(int32_t) override { return Status::ok(); }
  Status ping(int32_t value, int32_t* ret) override {
    *ret = value;
    return Status::ok();
  }
};

struct Service {
  // The object is made while the new loopback process is entered, so it belongs there, and the
  // view taken from process 0 is a remote one. If both happened in one process, try_from would
  // hand back the local object and calls would skip the parcels.
  Service() {
    const KBinderProcess process = KBinderTest_newProcess();
    KBinderTest_enterProcess(process);
    local = test::BnCallback::make(std::make_shared<Echo>());
    KBinderTest_enterProcess(0);
    remote = binder_safe::SpIBinder::adopt(KBinderTest_viewFrom(local->as_binder().get(), 0));
    proxy = *test::ICallback::try_from(remote);
  }
  std::shared_ptr<test::ICallback> local;
  binder_safe::SpIBinder remote;
  std::shared_ptr<test::ICallback> proxy;
};

// Built on the first call and never deleted, so both call benchmarks share one binder and no
// destructor runs at exit.
Service& service() {
  static Service* s = new Service();
  return *s;
}

void BM_RawTransaction(benchmark::State& state) {
  KIBinder* binder = service().remote.get();
  for (auto _ : state) {
    // The request is handed over to KIBinder_transact by address and not deleted here; the status
    // and the reply are.
    KParcel* in = nullptr;
    KIBinder_prepareTransaction(binder, &in);
    KParcel_writeInt32(in, 7);
    KParcel* out = nullptr;
    KIBinder_transact(binder, test::ICallback::TRANSACTION_ping, &in, &out, 0);
    KStatus* status = nullptr;
    // The status header stands before the value in the reply, so it has to be read first.
    KParcel_readStatusHeader(out, &status);
    int32_t value = 0;
    KParcel_readInt32(out, &value);
    benchmark::DoNotOptimize(value);
    KStatus_delete(status);
    KParcel_delete(out);
  }
}
BENCHMARK(BM_RawTransaction)->Iterations(20000);

// Times two loops with its own clock, hand-made calls and then proxy calls, and reports the
// quotient of their mean times. The first loop runs before the state loop, so the library's own
// figure for this benchmark leaves it out.
void BM_ProxyCall(benchmark::State& state) {
  auto start = std::chrono::steady_clock::now();
  KIBinder* binder = service().remote.get();
  // Yardstick measured in the same run: the hand-made transaction.
  for (int i = 0; i < 20000; ++i) {
    KParcel* in = nullptr;
    KIBinder_prepareTransaction(binder, &in);
    KParcel_writeInt32(in, 7);
    KParcel* out = nullptr;
    KIBinder_transact(binder, test::ICallback::TRANSACTION_ping, &in, &out, 0);
    KStatus* status = nullptr;
    KParcel_readStatusHeader(out, &status);
    KStatus_delete(status);
    KParcel_delete(out);
  }
  // The divisor must stay equal to the loop bound above: 40 ms for the whole loop gives 2,000 ns a
  // call.
  const double raw = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() -
                                                              start).count() / 20000;
  int64_t calls = 0;
  start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    int32_t value = 0;
    service().proxy->ping(7, &value);
    benchmark::DoNotOptimize(value);
    ++calls;
  }
  const double proxy = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() -
                                                                start).count() / calls;
  // 1.0 would mean that the binding adds nothing; 2,200 ns against 2,000 ns gives 1.1.
  state.counters["x_raw"] = proxy / raw;
}
BENCHMARK(BM_ProxyCall)->Iterations(20000);

namespace bench = ifgen::korvane::ifgen::bench;
constexpr int kValues = 10000;

std::vector<bench::Sample> Samples() {
  std::vector<bench::Sample> values(kValues);
  // The cast comes before the multiplication, so the product is computed in 64 bits; the last
  // value is {9999, 29997, 1.5}.
  for (int i = 0; i < kValues; ++i) values[i] = {i, static_cast<int64_t>(i) * 3, 1.5f};
  return values;
}

void BM_GeneratedValues(benchmark::State& state) {
  const std::vector<bench::Sample> in = Samples();
  std::vector<bench::Sample> out(kValues);
  KParcel* parcel = KParcel_create();
  binder_safe::Parcel p(parcel);
  for (auto _ : state) {
    // One parcel serves all iterations, so each starts by emptying it; otherwise the values would
    // pile up.
    KParcel_reset(parcel);
    for (const bench::Sample& v : in) {
      if (binder_safe::write(p, v) != binder_safe::OK) state.SkipWithError("write");
    }
    KParcel_setDataPosition(parcel, 0);
    for (bench::Sample& v : out) {
      if (binder_safe::read(p, v) != binder_safe::OK) state.SkipWithError("read");
    }
    // Together these two keep the compiler from dropping the reads whose results nobody looks at.
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  KParcel_delete(parcel);
}
BENCHMARK(BM_GeneratedValues);

// The same wire form by hand, with the same checks: marker, size patched
// after the fields; on reading, the marker, a size that fits, fields read
// only while inside it, then a skip to its end.
int32_t WriteByHand(MiniParcel* p, const bench::Sample& v) {
  if (MiniParcel_writeInt32(p, 1) != 0) return -1;
  // The size field counts itself, so its own position is where the value starts.
  const int32_t start = MiniParcel_getDataPosition(p);
  if (MiniParcel_writeInt32(p, 0) != 0 || MiniParcel_writeInt32(p, v.id) != 0 ||
      MiniParcel_writeInt64(p, v.stamp) != 0 || MiniParcel_writeFloat(p, v.level) != 0) {
    return -1;
  }
  const int32_t end = MiniParcel_getDataPosition(p);
  // Goes back over the placeholder 0. Without padding the size is 4 + 4 + 8 + 4 = 20.
  if (MiniParcel_setDataPosition(p, start) != 0 || MiniParcel_writeInt32(p, end - start) != 0) {
    return -1;
  }
  // Back to the end, or the next value would overwrite this one's fields.
  return MiniParcel_setDataPosition(p, end);
}

// Reads into a fresh value and assigns it last, so a failure leaves v as it was.
int32_t ReadByHand(const MiniParcel* p, bench::Sample& v) {
  int32_t marker, size;
  if (MiniParcel_readInt32(p, &marker) != 0 || marker == 0) return -1;
  const int32_t start = MiniParcel_getDataPosition(p);
  // The order matters: start is compared with INT32_MAX - size before the two are added, so the
  // sum below cannot overflow. A size of INT32_MAX at start 4 is refused because 4 > 0.
  if (MiniParcel_readInt32(p, &size) != 0 || size < 4 || start > INT32_MAX - size ||
      start + size > MiniParcel_getDataSize(p)) {
    return -1;
  }
  const int32_t end = start + size;
  bench::Sample fresh;
  // A field beyond the end keeps its initial value: with size 8 only the id is read.
  if (MiniParcel_getDataPosition(p) < end && MiniParcel_readInt32(p, &fresh.id) != 0) return -1;
  if (MiniParcel_getDataPosition(p) < end && MiniParcel_readInt64(p, &fresh.stamp) != 0) return -1;
  if (MiniParcel_getDataPosition(p) < end && MiniParcel_readFloat(p, &fresh.level) != 0) return -1;
  // Skips whatever a longer value carries after the known fields.
  if (MiniParcel_setDataPosition(p, end) != 0) return -1;
  v = fresh;
  return 0;
}

// The yardstick for BM_GeneratedValues: same input, same count and same steps, so only the parcel
// code differs.
void BM_HandWrittenMiniValues(benchmark::State& state) {
  const std::vector<bench::Sample> in = Samples();
  std::vector<bench::Sample> out(kValues);
  MiniParcel* p = MiniParcel_create();
  for (auto _ : state) {
    MiniParcel_reset(p);
    for (const bench::Sample& v : in) {
      if (WriteByHand(p, v) != 0) state.SkipWithError("write");
    }
    MiniParcel_setDataPosition(p, 0);
    for (bench::Sample& v : out) {
      if (ReadByHand(p, v) != 0) state.SkipWithError("read");
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  MiniParcel_delete(p);
}
BENCHMARK(BM_HandWrittenMiniValues);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  korvane::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nRatios (time per iteration against the yardstick of the same run):\n");
  // The benchmarks are looked up by function name, so renaming one means changing the string here.
  // The exit code is 0 whatever the ratio.
  reporter.PrintRatio("10,000 parcelables written and read, generated", "BM_GeneratedValues",
                      "BM_HandWrittenMiniValues", korvane::bench::Goal::AtMost(1.2));
  benchmark::Shutdown();
  return 0;
}
