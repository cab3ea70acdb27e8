// How soon the next window follows the service's signal: from the fake
// service's reply (synchronous mode) or its onBurstReady (asynchronous mode)
// to the arrival of the next command, which comes after the window's data
// elements. The yardstick is the packet window itself (20 ms): the 99th
// percentile should stay under a tenth of it.
#include <stdio.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <benchmark/benchmark.h>
#include <korvane/binder_manager.h>
#include <korvane/binder_test.h>

#include "haptic_output_stream.h"
#include "korvane-bench/ratio_reporter.h"
#include "vibrator_chunking/testing/ring_script.h"
#include "vibrator_writer/testing/fake_vibrator_manager.h"

namespace {

using namespace korvane;  // NOLINT: the benchmark's subject
using vibrator_writer::testing::FakeManagerOptions;
using vibrator_writer::testing::FakeVibratorManager;
namespace vib = ::ifgen::korvane::hardware::vibrator;

constexpr int32_t kPacketMs = 20;

// Plays one 2 s effect against the fake service and takes the delays the fake measured between its
// signal and the next command. The argument picks the mode: 0 is synchronous, 1 asynchronous.
void BM_SignalToNextWindow(benchmark::State& state) {
  const bool async_mode = state.range(0) != 0;
  // The two modes register their manager under the same name, so each run begins with an empty
  // service manager.
  KServiceManagerTest_reset();
  FakeManagerOptions options;
  options.packet_ms = kPacketMs;
  options.service.play_packets = true;  // paced like hardware
  options.service.record = false;
  auto manager = std::make_shared<FakeVibratorManager>(options);
  auto local = vib::BnVibratorManager::make(manager);
  KServiceManager_declareService(vibrator_writer::testing::kManagerServiceName);
  KServiceManager_addService(local->as_binder().get(), vibrator_writer::testing::kManagerServiceName);

  vibrator_chunking::testing::RingScript ring(256);
  // One point every 10 ms gives 200 points, with 0.9 at 0 ms, 0.3 at 10 ms and so on, which with
  // the end marker stay below the 256 given to the ring.
  for (int64_t t = 0; t < 2000; t += 10) ring.physical(t, (t / 10) % 2 ? 0.3f : 0.9f, 150.0f);
  ring.end_marker(2000);
  // The three empty senders mean no listener: the events of this stream go nowhere.
  auto stream = std::make_shared<hapticflow::HapticOutputStream>(
      std::shared_ptr<vibrator_chunking::ChunkingEngine>(ring.engine(vibrator_chunking::RingMode::kSeekable)),
      hapticflow::ListenerSender(), hapticflow::ListenerSender(), hapticflow::ListenerSender());
  std::vector<int64_t> nanos;
  for (auto _ : state) {
    if (!stream->open_hal_stream(1, async_mode) || !stream->start().ok()) {
      state.SkipWithError("no session");
      return;
    }
    // The effect plays for 2 s.
    while (stream->run_state()->active) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    nanos = manager->latest()->SignalToCommandNanos();
    stream->close();
  }
  std::sort(nanos.begin(), nanos.end());
  if (nanos.empty()) return;
  // Takes the sample at the rounded-down rank. With 100 samples p99 is index 98 (0.99 * 99 =
  // 98.01), the second largest, and p50 is index 49.
  auto at = [&](double q) { return static_cast<double>(nanos[static_cast<size_t>(q * (nanos.size() - 1))]); };
  state.counters["windows"] = static_cast<double>(nanos.size());
  state.counters["p50_us"] = at(0.50) / 1e3;
  state.counters["p99_us"] = at(0.99) / 1e3;
  // The samples are nanoseconds and the window is 20 * 1e6 of them, so a p99 of 2 ms gives 0.1,
  // exactly the goal.
  state.counters["p99_of_window"] = at(0.99) / (kPacketMs * 1e6);
  KServiceManagerTest_reset();
}

// One iteration already yields a whole play's worth of samples, and more would each add 2 s and
// overwrite the samples of the one before.
BENCHMARK(BM_SignalToNextWindow)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  korvane::bench::RatioReporter reporter(benchmark::ConsoleReporter::OO_Tabular);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  printf("\nSignal to next window, 99th percentile against the 20 ms packet window:\n");
  for (const char* mode : {"0", "1"}) {
    // The reporter finds the counter by the full benchmark name, so the argument and the iteration
    // suffix must match the registration above.
    const std::string name = std::string("BM_SignalToNextWindow/") + mode + "/iterations:1";
    const std::string what = std::string("signal to next window, p99, ") +
                             (mode[0] == '0' ? "synchronous" : "asynchronous");
    reporter.PrintValue(what, reporter.Counter(name, "p99_of_window"), name, "20 ms packet window",
                        korvane::bench::Goal::AtMost(0.10));
  }
  benchmark::Shutdown();
  return 0;
}
