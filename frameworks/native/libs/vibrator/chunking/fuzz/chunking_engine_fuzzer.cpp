// Fuzzes the engine with arbitrary ring contents and an arbitrary sequence of
// engine calls and producer writes (including corrupt counters, kinds and
// modifier blocks). Checks that it never crashes, never appends more packets
// than a window's limit, and only emits levels in range with a known
// frequency.
#include <fuzzer/FuzzedDataProvider.h>
#include <math.h>
#include <stdlib.h>

#include "vibrator_chunking/chunking_engine.h"
#include "vibrator_chunking/testing/ring_script.h"

namespace {

using korvane::vibrator_chunking::ChunkingEngine;
using korvane::vibrator_chunking::FoamProfile;
using korvane::vibrator_chunking::HapticPacket;
using korvane::vibrator_chunking::RingMode;
using korvane::vibrator_chunking::testing::RingScript;

// Calls abort rather than assert, so a failed check still stops the run, and is reported as a
// crash, in builds that define NDEBUG.
void Check(bool ok) {
  if (!ok) abort();
}

// Mixes four sources: values around the 0..1 range with some just outside it, values that suit a
// frequency in Hz, NaN or infinity, and a float from the whole finite range.
float AnyFloat(FuzzedDataProvider& fdp) {
  switch (fdp.ConsumeIntegralInRange(0, 3)) {
    case 0:
      return fdp.ConsumeFloatingPointInRange(-0.5f, 1.5f);
    case 1:
      return fdp.ConsumeFloatingPointInRange(0.0f, 400.0f);
    case 2:
      return fdp.ConsumeBool() ? NAN : INFINITY;
    default:
      return fdp.ConsumeFloatingPoint<float>();
  }
}

// Scaling values as the bridge passes them: finite and not negative.
float ScalingValue(FuzzedDataProvider& fdp) {
  float v = AnyFloat(fdp);
  // A NaN, an infinity or a negative value falls back to 1.0, which is also the renderer's default
  // scale.
  return isfinite(v) && v >= 0.0f ? v : 1.0f;
}

int64_t AnyTime(FuzzedDataProvider& fdp) {
  // Half of the times stay near the window lengths and playheads used here, so points really fall
  // due. The other half span all of int64 to reach the saturating arithmetic.
  return fdp.ConsumeBool() ? fdp.ConsumeIntegralInRange<int64_t>(-10, 2000)
                           : fdp.ConsumeIntegral<int64_t>();
}

void WriteSlot(FuzzedDataProvider& fdp, RingScript& ring) {
  // Kinds -1..6 cover the four valid ones, 1..4, and values on both sides of them.
  ring.raw_slot(fdp.ConsumeIntegralInRange<int32_t>(-1, 6), AnyTime(fdp), AnyFloat(fdp),
                AnyFloat(fdp));
}

std::optional<FoamProfile> AnyProfile(FuzzedDataProvider& fdp) {
  std::vector<float> f;
  std::vector<float> a;
  size_t n = fdp.ConsumeIntegralInRange<size_t>(0, 6);
  for (size_t i = 0; i < n; ++i) {
    // The regular branch gives 40, 90, 140 Hz and so on, ascending as FoamProfile::create
    // requires. One arbitrary value among them can break that order and exercise a refusal.
    f.push_back(fdp.ConsumeBool() ? 40.0f + 50.0f * static_cast<float>(i) : AnyFloat(fdp));
    a.push_back(fdp.ConsumeBool() ? fdp.ConsumeFloatingPointInRange(0.0f, 3.0f) : AnyFloat(fdp));
  }
  return FoamProfile::create(std::move(f), std::move(a), AnyFloat(fdp));
}

// Inspects just the packets from index before onwards, since the caller may have put others in
// front. A NaN amplitude or scale fails too, because comparisons with NaN are false.
void CheckWindow(const std::vector<HapticPacket>& out, size_t before, std::optional<size_t> limit) {
  Check(out.size() >= before);
  if (limit) Check(out.size() - before <= *limit);
  for (size_t i = before; i < out.size(); ++i) {
    const HapticPacket& p = out[i];
    Check(p.is_pwle() || p.is_composite());
    if (p.is_pwle()) {
      Check(p.amplitude() >= 0.0f && p.amplitude() <= 1.0f);
      Check(!isnan(p.frequency_hz()));
      Check(p.duration_ms() >= 0);
    } else {
      Check(p.scale() >= 0.0f && p.scale() <= 1.0f);
      Check(p.delay_ms() >= 0);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider fdp(data, size);
  // A ring of 2 to 12 slots is small enough for the writes of one run to wrap around and overrun
  // the reader.
  RingScript ring(fdp.ConsumeIntegralInRange<uint32_t>(2, 12));
  std::unique_ptr<ChunkingEngine> engine =
      ring.engine(fdp.ConsumeBool() ? RingMode::kStreaming : RingMode::kSeekable);
  // The ring is freshly built and still has a valid header, so a null engine here is a failure.
  Check(engine != nullptr);
  if (fdp.ConsumeBool()) engine->set_profile(AnyProfile(fdp));

  // Stops when the input is used up, because the provider would then keep returning the lowest
  // value of each range and repeat case 0.
  for (int op = 0; op < 200 && fdp.remaining_bytes() > 0; ++op) {
    switch (fdp.ConsumeIntegralInRange(0, 12)) {
      case 0:
      case 1: {
        std::optional<size_t> limit;
        // A limit of 0 is included; CheckWindow then demands that nothing was appended.
        if (fdp.ConsumeBool()) limit = fdp.ConsumeIntegralInRange<size_t>(0, 8);
        int32_t ms = fdp.ConsumeBool() ? fdp.ConsumeIntegralInRange<int32_t>(-5, 100)
                                       : fdp.ConsumeIntegral<int32_t>();
        // These default packets have tag 0 and would fail CheckWindow, so before must be taken
        // after they are in place.
        std::vector<HapticPacket> out(fdp.ConsumeIntegralInRange<size_t>(0, 2));
        const size_t before = out.size();
        engine->pull_window(ms, limit, out);
        CheckWindow(out, before, limit);
        break;
      }
      case 2:
        engine->advance_playhead(AnyTime(fdp));
        break;
      case 3:
        engine->seek_to(AnyTime(fdp));
        break;
      case 4:
        engine->flush();
        break;
      case 5:
        engine->inject_preset(fdp.ConsumeIntegral<int32_t>(), AnyFloat(fdp));
        break;
      case 6:
        engine->prepare_resume();
        break;
      case 7:
        engine->set_scaling(ScalingValue(fdp), ScalingValue(fdp));
        break;
      case 8:
      case 9:
        WriteSlot(fdp, ring);
        break;
      case 10:
        // Kinds 1 and 2 apply to points, 0 and 3 to nothing; a ramp of 0 or less applies its
        // targets at once.
        ring.set_modifier(fdp.ConsumeIntegralInRange<uint32_t>(0, 3), AnyFloat(fdp), AnyFloat(fdp),
                          fdp.ConsumeIntegralInRange<int32_t>(-10, 500));
        break;
      case 11:
        ring.overwrite_slot(fdp.ConsumeIntegral<uint32_t>(),
                            fdp.ConsumeIntegralInRange<int32_t>(-1, 6), AnyTime(fdp), AnyFloat(fdp),
                            AnyFloat(fdp));
        break;
      // Offsets 0..36 reach all ten header words. The engine keeps its own read count and takes
      // the slot count once, at construction, so later changes to those two words do not steer it.
      default:
        // The producer's words are untrusted: counters, sequence, modifier.
        ring.set_header_word(4 * fdp.ConsumeIntegralInRange<uint32_t>(0, 9),
                             fdp.ConsumeIntegral<uint32_t>());
        break;
    }
    (void)engine->last_frequency_hz();
  }
  return 0;
}
