// What a generated proxy and dispatcher add to a transaction: a two-way call
// through the binding against the same call made with the C API by hand
// (token, one int32 out, status header and one int32 back), both over the
// loopback transport. The ratio is printed as the counter "x_raw".
#include <chrono>

#include <benchmark/benchmark.h>
#include <ifgen/korvane/ifgen/test.h>
#include <korvane/binder_test.h>

namespace test = ifgen::korvane::ifgen::test;
using binder_safe::Status;

namespace {

class Echo : public test::ICallback {
 public:
  Status onEvent(int32_t) override { return Status::ok(); }
  Status ping(int32_t value, int32_t* ret) override {
    *ret = value;
    return Status::ok();
  }
};

struct Service {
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

Service& service() {
  static Service* s = new Service();
  return *s;
}

void BM_RawTransaction(benchmark::State& state) {
  KIBinder* binder = service().remote.get();
  for (auto _ : state) {
    KParcel* in = nullptr;
    KIBinder_prepareTransaction(binder, &in);
    KParcel_writeInt32(in, 7);
    KParcel* out = nullptr;
    KIBinder_transact(binder, test::ICallback::TRANSACTION_ping, &in, &out, 0);
    KStatus* status = nullptr;
    KParcel_readStatusHeader(out, &status);
    int32_t value = 0;
    KParcel_readInt32(out, &value);
    benchmark::DoNotOptimize(value);
    KStatus_delete(status);
    KParcel_delete(out);
  }
}
BENCHMARK(BM_RawTransaction)->Iterations(20000);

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
  state.counters["x_raw"] = proxy / raw;
}
BENCHMARK(BM_ProxyCall)->Iterations(20000);

}  // namespace

BENCHMARK_MAIN();
