// Plays a short haptic effect through the chunking engine and prints every
// window: a producer writes perceptual and physical points, a primitive and an
// end marker into a ring; the engine renders 20 ms windows of packets.
#include <stdio.h>

#include <vector>

#include "vibrator_chunking/chunking_engine.h"
#include "vibrator_chunking/testing/ring_script.h"

using namespace korvane::vibrator_chunking;

namespace {

void PrintWindow(int64_t start_ms, const PullResult& r, const std::vector<HapticPacket>& packets) {
  printf("window @%4lld ms: %-11s", static_cast<long long>(start_ms), testing::Describe(r.status));
  if (r.request) {
    printf(" (data request: newest %lld ms, playhead %lld ms)",
           static_cast<long long>(r.request->newest_written_ms),
           static_cast<long long>(r.request->position_ms));
  }
  printf("\n");
  for (const HapticPacket& p : packets) printf("    %s\n", testing::Describe(p).c_str());
}

int64_t Position(ChunkingEngine& engine) {
  return engine.with_core([](const EngineCore& c) { return c.position_ms(); });
}

}  // namespace

int main() {
  testing::RingScript ring(16);
  auto engine = ring.engine(RingMode::kStreaming);
  if (!engine) {
    fprintf(stderr, "ring refused\n");
    return 1;
  }
  std::optional<FoamProfile> profile =
      FoamProfile::create(testing::TestFrequencies(), testing::TestAccelerations(), 150.0f);
  printf("profile: band %.1f..%.1f Hz, resonance %.1f Hz, headroom %.2f dB\n",
         profile->band_low_hz(), profile->band_high_hz(), profile->resonant_frequency_hz(),
         profile->headroom_db());
  engine->set_profile(std::move(profile));

  // A swell at the resonance, a sharp click, a fade on a physical tone, then a
  // quiet stretch and the end.
  ring.perceptual(0, 0.2f, 0.7f)
      .perceptual(40, 1.0f, 0.7f)
      .primitive(50, 1, 0.8f)
      .perceptual(60, 0.6f, 1.0f)
      .physical(80, 0.8f, 120.0f)
      .physical(120, 0.0f, 120.0f)
      .physical(400, 0.0f, 120.0f)
      .end_marker(420);
  printf("ring: %u slots, %u written\n", ring.slot_count(), ring.write_count());

  int silent = 0;  // quiet windows are folded into one line
  for (int i = 0; i < 40; ++i) {
    std::vector<HapticPacket> packets;
    const int64_t start = Position(*engine);
    PullResult r = engine->pull_window(20, 8, packets);
    if (r.status == PullStatus::kSilentGap && !r.request) {
      ++silent;
      continue;
    }
    if (silent > 0) printf("  ... %d silent windows skipped (no packets)\n", silent);
    silent = 0;
    PrintWindow(start, r, packets);
    if (r.status == PullStatus::kEndOfStream || r.status == PullStatus::kClosed) break;
  }
  printf("consumed %u of %u slots\n", ring.read_count(), ring.write_count());
  return 0;
}
