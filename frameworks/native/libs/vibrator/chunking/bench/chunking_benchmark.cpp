// Rendering speed of the chunking engine, as a real-time factor: how many
// seconds of haptic stream one wall-clock second renders. Perceptual points
// every 10 ms go through a device profile in 20 ms windows, with and without
// a level-modifier ramp. Yardstick of the same run: copying the same number of
// packet bytes with memcpy.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "vibrator_chunking/chunking_engine.h"
#include "vibrator_chunking/testing/ring_script.h"
#include "korvane-bench/ratio_reporter.h"

namespace {

using namespace korvane::vibrator_chunking;
using testing::RingScript;

// Two benchmarks publish a packet rate, one from rendering and one from plain copying, and main
// divides them once both have run. The rendering loop pulls window after window from one engine
// and rewinds at the end marker, so the run can last longer than the effect. Counter names tie the
// parts together: main looks up the same strings that the benchmarks set.
constexpr int32_t kWindowMs = 20;
constexpr uint32_t kPoints = 4000;
constexpr int64_t kPointSpacingMs = 10;

RingScript MakeEffect() {
  // One place more than the points, for the end marker.
  RingScript ring(kPoints + 1);
  for (uint32_t i = 0; i < kPoints; ++i) {
    // Both values sweep from 0 to 1 inclusive. The periods 17 and 11 share no factor, so a pair
    // repeats only after 187 points.
    float intensity = static_cast<float>(i % 17) / 16.0f;
    float sharpness = static_cast<float>(i % 11) / 10.0f;
    ring.perceptual(static_cast<int64_t>(i) * kPointSpacingMs, intensity, sharpness);
  }
  // Ends the stream at 40000 ms, one spacing after the last point at 39990, which makes 2000
  // windows per pass.
  ring.end_marker(static_cast<int64_t>(kPoints) * kPointSpacingMs);
  return ring;
}

void BM_RenderPerceptual(benchmark::State& state) {
  const bool with_ramp = state.range(0) != 0;
  RingScript ring = MakeEffect();
  auto engine = ring.engine(RingMode::kSeekable);
  engine->set_profile(testing::TestProfile());
  std::vector<HapticPacket> out;
  // clear() keeps the capacity, so windows of up to 64 packets cause no allocation inside the
  // timed loop.
  out.reserve(64);
  int64_t stream_ms = 0;
  int64_t packets = 0;
  uint32_t windows = 0;
  for (auto _ : state) {
    // 25 windows of 20 ms make 500 ms. The counter is already advanced when the level is chosen: 1
    // / 25 is even and gives 1.0, then 26 / 25 is odd and gives 0.5.
    if (with_ramp && windows++ % 25 == 0) {
      // A new modifier every half second, ramping over 200 ms.
      ring.set_modifier(static_cast<uint32_t>(ModifierKind::kPerceptual),
                        (windows / 25) % 2 ? 0.5f : 1.0f, 0.1f, 200);
    }
    out.clear();
    PullResult r = engine->pull_window(kWindowMs, std::nullopt, out);
    // The pull that reports the end adds no stream time; it only rewinds for the next pass.
    if (r.status == PullStatus::kEndOfStream) {
      engine->seek_to(0);
    } else {
      stream_ms += kWindowMs;
    }
    packets += static_cast<int64_t>(out.size());
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["packets_per_s"] =
      benchmark::Counter(static_cast<double>(packets), benchmark::Counter::kIsRate);
  // kIsRate divides by elapsed time, which UseRealTime makes wall time: 2 s of stream in 0.01 s
  // gives 200.
  state.counters["realtime_factor"] =
      benchmark::Counter(static_cast<double>(stream_ms) / 1000.0, benchmark::Counter::kIsRate);
  state.counters["packets_per_window"] =
      static_cast<double>(packets) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_RenderPerceptual)->Arg(0)->Arg(1)->ArgName("ramp")->UseRealTime();

// Yardstick: the cost of merely copying one window's packets.
void BM_MemcpyPackets(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  std::vector<HapticPacket> src(n, HapticPacket::Pwle(0.5f, 150.0f, 10));
  std::vector<HapticPacket> dst(n);
  for (auto _ : state) {
    memcpy(dst.data(), src.data(), n * sizeof(HapticPacket));
    benchmark::ClobberMemory();
  }
  state.counters["packets_per_s"] =
      benchmark::Counter(static_cast<double>(n) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}
// Two packets stand for one window, which covers two points at 10 ms spacing.
BENCHMARK(BM_MemcpyPackets)->Arg(2)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  korvane::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double memcpy_rate = reporter.Counter("BM_MemcpyPackets", "packets_per_s");
  for (const std::string& name : reporter.Names()) {
    const double factor = reporter.Counter(name, "realtime_factor");
    // The memcpy benchmark sets no realtime_factor, so it serves only as the divisor and gets no
    // line of its own.
    if (factor <= 0) continue;
    const double rate = reporter.Counter(name, "packets_per_s");
    printf(
        "%s: real-time factor %.0fx (stream seconds per wall second); "
        "%.3g packets/s = 1/%.1f of memcpy of the same packets\n",
        name.c_str(), factor, rate, rate > 0 ? memcpy_rate / rate : 0.0);
  }
  benchmark::Shutdown();
  return 0;
}
