// What the generated native-class proxy and dispatcher add to a call: a
// registerSender through BpClientManager against the same transaction made
// by hand with the C API (token, a null binder; status header, marker and
// the 16-byte Registration back), both over the loopback transport to the
// same stub.
#include <cstdio>

#include <benchmark/benchmark.h>
#include <ifgen/korvane/hardware/media/bufferpool2.h>
#include <korvane-bench/ratio_reporter.h>
#include <korvane/binder_test.h>

namespace bp = ::ifgen::korvane::hardware::media::bufferpool2;

namespace {

// Times one registerSender call in two ways and prints the ratio. Manager does almost no work, so
// the figures are mostly the cost of the call itself. Both benchmarks share one lazily built
// Service and send to the same remote binder, one through the C API and the other through the
// proxy. The reporter gathers both timings during the run, and main compares them afterwards.
class Manager : public bp::BnClientManager {
 public:
  ndk::ScopedKStatus registerSender(const std::shared_ptr<bp::IAccessor>&,
                                    bp::IClientManager::Registration* ret) override {
    ret->seqId = 7;
    return ndk::ScopedKStatus::ok();
  }
  ndk::ScopedKStatus registerPassiveSender(const std::shared_ptr<bp::IAccessor>&,
                                           bp::IClientManager::Registration*) override {
    return ndk::ScopedKStatus::ok();
  }
};

struct Service {
  // The stub is created inside the new process and viewed from process 0, which makes the binder
  // remote. The hand-made benchmark also depends on the fromBinder step, because it prepares its
  // transactions on this same binder.
  Service() {
    KBinderTest_enterProcess(KBinderTest_newProcess());
    impl = ndk::SharedRefBase::make<Manager>();
    local = impl->asBinder();
    KBinderTest_enterProcess(0);
    remote = ndk::SpKIBinder(KBinderTest_viewFrom(local.get(), 0));
    proxy = bp::IClientManager::fromBinder(remote);  // gives the proxy binder its class
  }
  std::shared_ptr<Manager> impl;
  ndk::SpKIBinder local, remote;
  std::shared_ptr<bp::IClientManager> proxy;
};

// Built on first use and never deleted, so no binder is torn down during static destruction at
// exit.
Service& service() {
  static Service* s = new Service();
  return *s;
}

void BM_HandMadeTransaction(benchmark::State& state) {
  // Fetched before the loop, which keeps the setup out of this benchmark's timing.
  KIBinder* binder = service().remote.get();
  for (auto _ : state) {
    KParcel* in = nullptr;
    KIBinder_prepareTransaction(binder, &in);
    KParcel_writeStrongBinder(in, nullptr);
    KParcel* out = nullptr;
    // Takes over the input parcel, so only the reply and the status are freed below. Flags of 0
    // make the call wait for its reply.
    if (KIBinder_transact(binder, bp::IClientManager::TRANSACTION_registerSender, &in, &out, 0) !=
        STATUS_OK) {
      state.SkipWithError("transaction failed");
      break;
    }
    KStatus* status = nullptr;
    KParcel_readStatusHeader(out, &status);
    // Reads must follow the order written: marker, then size 16, which is 4 for the size itself, 8
    // for seqId and 4 for the bool.
    int32_t marker = 0, size = 0;
    int64_t seqId = 0;
    bool isNew = false;
    KParcel_readInt32(out, &marker);
    KParcel_readInt32(out, &size);
    KParcel_readInt64(out, &seqId);
    KParcel_readBool(out, &isNew);
    benchmark::DoNotOptimize(seqId);
    KStatus_delete(status);
    KParcel_delete(out);
  }
}

void BM_GeneratedProxyCall(benchmark::State& state) {
  for (auto _ : state) {
    bp::IClientManager::Registration reg;
    // The null accessor matches the null binder written by hand, so both calls carry the same
    // argument.
    if (!service().proxy->registerSender(nullptr, &reg).isOk()) {
      state.SkipWithError("call failed");
      break;
    }
    benchmark::DoNotOptimize(reg.seqId);
  }
}

}  // namespace

// UseRealTime also appends /real_time to the benchmark names, which the lookups in main rely on.
BENCHMARK(BM_HandMadeTransaction)->UseRealTime();
BENCHMARK(BM_GeneratedProxyCall)->UseRealTime();

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  korvane::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nRatio (time per call against the hand-made transaction of the same run):\n");
  // With a hand-made call at 1000 ns, the goal allows the proxy call up to 1100 ns.
  reporter.PrintRatio("generated native-class proxy call over loopback",
                      "BM_GeneratedProxyCall/real_time", "BM_HandMadeTransaction/real_time",
                      korvane::bench::Goal::AtMost(1.1));
  benchmark::Shutdown();
  return 0;
}
