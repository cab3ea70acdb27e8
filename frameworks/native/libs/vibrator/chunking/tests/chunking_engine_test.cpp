// Scenarios of the chunking engine, each scripted on a small ring.
#include "vibrator_chunking/chunking_engine.h"

#include <gtest/gtest.h>
#include <math.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "korvane-logging/logging.h"
#include "log/log.h"
#include "log/log_test.h"
#include "vibrator_chunking/testing/ring_script.h"

namespace korvane::vibrator_chunking {
namespace {

using testing::RingScript;
using testing::TestProfile;

struct Window {
  PullStatus status;
  std::optional<DataRequest> request;
  std::vector<HapticPacket> packets;
};

// Each call starts with an empty vector, so packets.size() counts this window alone. Without a
// limit the engine is handed nullopt.
Window Pull(ChunkingEngine& engine, int32_t ms, std::optional<size_t> limit = std::nullopt) {
  Window w;
  PullResult r = engine.pull_window(ms, limit, w.packets);
  w.status = r.status;
  w.request = r.request;
  return w;
}

// A failed ASSERT leaves only this helper and the calling test goes on; the trace names the packet
// at fault.
void ExpectPwle(const HapticPacket& p, float amplitude, float hz, int32_t ms) {
  SCOPED_TRACE(testing::Describe(p));
  ASSERT_TRUE(p.is_pwle());
  EXPECT_NEAR(p.amplitude(), amplitude, 1e-5f);
  EXPECT_NEAR(p.frequency_hz(), hz, 1e-3f);
  EXPECT_EQ(p.duration_ms(), ms);
}

void ExpectComposite(const HapticPacket& p, int32_t id, float scale, int32_t delay) {
  SCOPED_TRACE(testing::Describe(p));
  ASSERT_TRUE(p.is_composite());
  EXPECT_EQ(p.primitive_id(), id);
  EXPECT_NEAR(p.scale(), scale, 1e-6f);
  EXPECT_EQ(p.delay_ms(), delay);
}

// The playhead is not part of a pull's result, so it is read from the core through with_core.
int64_t Position(ChunkingEngine& e) {
  return e.with_core([](const EngineCore& c) { return c.position_ms(); });
}
bool Desynced(ChunkingEngine& e) {
  return e.with_core([](const EngineCore& c) { return c.desynced(); });
}

TEST(ChunkingEngineTest, FirstPointSetsTheLevelThenSegmentsRunToTheEndMarker) {
  RingScript ring(8);
  // Sharpness 0.7 maps to the test profile's 150 Hz resonance, where full intensity gives
  // amplitude 1.0, so the expected levels are round numbers.
  ring.perceptual(0, 1.0f, 0.7f).perceptual(100, 0.0f, 0.7f).end_marker(5000);
  auto engine = ring.engine(RingMode::kSeekable);
  engine->set_profile(TestProfile());
  EXPECT_EQ(engine->last_frequency_hz(), 150.0f)
      << "the profile's resonance until a point says otherwise";

  Window w = Pull(*engine, 40);
  EXPECT_EQ(w.status, PullStatus::kRendered);
  EXPECT_FALSE(w.request) << "seekable rings never ask for data";
  ASSERT_EQ(w.packets.size(), 2u);
  ExpectPwle(w.packets[0], 1.0f, 150.0f, 0);   // the starting level
  ExpectPwle(w.packets[1], 0.6f, 150.0f, 40);  // the level at the window's end
  EXPECT_EQ(ring.read_count(), 1u);

  // 40 + 60 ends the window exactly on the second point, which is thereby taken and raises the
  // read count to 2.
  w = Pull(*engine, 60);
  ASSERT_EQ(w.packets.size(), 1u);
  ExpectPwle(w.packets[0], 0.0f, 150.0f, 60);
  EXPECT_EQ(ring.read_count(), 2u);

  // The end marker ends the stream whatever its time, and stays unread.
  for (int i = 0; i < 2; ++i) {
    w = Pull(*engine, 20);
    EXPECT_EQ(w.status, PullStatus::kEndOfStream);
    ASSERT_EQ(w.packets.size(), 1u);
    ExpectPwle(w.packets[0], 0.0f, 150.0f, 20);
    EXPECT_EQ(ring.read_count(), 2u);
  }
}

// A silent gap yields no packet, yet the playhead moves on as it does for a rendered window: 10 +
// 100 = 110 in all three cases.
TEST(ChunkingEngineTest, QuietGapAtAndAroundItsLimit) {
  struct Case {
    int64_t next_ms;
    bool silent;
  };
  // With the playhead at 10 after the first pull, the next point is 139, 140 or 490 ms away. The
  // first distance still renders silence as a packet, the second already counts as a gap.
  for (Case c : {Case{149, false}, Case{150, true}, Case{500, true}}) {
    SCOPED_TRACE(c.next_ms);
    RingScript ring(8);
    ring.physical(0, 0.0f, 150.0f).physical(c.next_ms, 0.0f, 150.0f);
    auto engine = ring.engine(RingMode::kStreaming);
    Pull(*engine, 10);  // takes the first point as anchor
    Window w = Pull(*engine, 100);
    EXPECT_EQ(Position(*engine), 110);
    if (c.silent) {
      EXPECT_EQ(w.status, PullStatus::kSilentGap);
      EXPECT_TRUE(w.packets.empty());
    } else {
      EXPECT_EQ(w.status, PullStatus::kRendered);
      ASSERT_EQ(w.packets.size(), 1u);
      ExpectPwle(w.packets[0], 0.0f, 150.0f, 100);
    }
  }
}

// 10 + 190 puts the window's end on the point at 200 ms. Although no packet comes out, the point
// is read and its 120 Hz becomes the last frequency.
TEST(ChunkingEngineTest, QuietGapEndingOnThePointTakesIt) {
  RingScript ring(8);
  ring.physical(0, 0.0f, 150.0f).physical(200, 0.0f, 120.0f).physical(400, 0.0f, 150.0f);
  auto engine = ring.engine(RingMode::kStreaming);
  Pull(*engine, 10);
  Window w = Pull(*engine, 190);
  EXPECT_EQ(w.status, PullStatus::kSilentGap);
  EXPECT_EQ(ring.read_count(), 2u);
  EXPECT_EQ(engine->last_frequency_hz(), 120.0f);
}

TEST(ChunkingEngineTest, NoGapWhenEitherEndIsAudibleOrTheWindowHasPackets) {
  RingScript ring(8);
  ring.physical(0, 0.5f, 150.0f).physical(500, 0.0f, 150.0f);
  auto engine = ring.engine(RingMode::kStreaming);
  Window first = Pull(*engine, 100);  // the starting packet precedes the quiet test
  EXPECT_EQ(first.status, PullStatus::kRendered);
  EXPECT_EQ(first.packets.size(), 2u);
  EXPECT_EQ(Pull(*engine, 100).status, PullStatus::kRendered);
}

// The window runs from 50 to 70 ms. Composite delays count from the window's start, so the
// primitive at 65 ms gets 15, while the silent PWLE packet spans the full 20 ms.
TEST(ChunkingEngineTest, PrimitivesOnAndOffThePlayhead) {
  RingScript ring(8);
  ring.primitive(30, 4, 1.0f)
      .primitive(50, 3, 0.5f)
      .primitive(65, 5, 0.25f)
      .primitive(200, 6, 1.0f)
      .end_marker(300);
  auto engine = ring.engine(RingMode::kSeekable);
  engine->set_profile(TestProfile());

  // Moving to 50 reads past the primitive at 30 ms but leaves the one at exactly 50 for the next
  // window.
  engine->advance_playhead(50);
  EXPECT_EQ(ring.read_count(), 1u) << "the primitive before the playhead is dropped";

  Window w = Pull(*engine, 20);
  EXPECT_EQ(w.status, PullStatus::kRendered);
  ASSERT_EQ(w.packets.size(), 3u);
  ExpectComposite(w.packets[0], 3, 0.5f, 0);    // exactly at the playhead
  ExpectComposite(w.packets[1], 5, 0.25f, 15);  // later in the window
  ExpectPwle(w.packets[2], 0.0f, 150.0f, 20);   // silence to the window's end
  EXPECT_EQ(Position(*engine), 70);
  EXPECT_EQ(ring.read_count(), 3u) << "the primitive beyond the window waits";
}

// A primitive has no level to ramp toward, so until it is due the amplitude and frequency of the
// last point hold.
TEST(ChunkingEngineTest, PrimitiveBeyondTheWindowHoldsTheAnchorLevel) {
  RingScript ring(8);
  ring.physical(0, 0.4f, 100.0f).primitive(100, 1, 1.0f);
  auto engine = ring.engine(RingMode::kStreaming);
  Window w = Pull(*engine, 20);
  ASSERT_EQ(w.packets.size(), 2u);
  ExpectPwle(w.packets[0], 0.4f, 100.0f, 0);
  ExpectPwle(w.packets[1], 0.4f, 100.0f, 20);
}

// Presets come out in the order they were injected, ahead of the ring's points, and count against
// the packet limit. Those that do not fit stay queued for the next window.
TEST(ChunkingEngineTest, PacketLimitWithMorePresetsThanFit) {
  RingScript ring(8);
  ring.physical(0, 0.5f, 100.0f);
  auto engine = ring.engine(RingMode::kStreaming);
  for (int32_t id = 1; id <= 5; ++id) engine->inject_preset(id, 0.5f);

  std::vector<HapticPacket> out(1);  // the caller's vector may already hold packets
  PullResult r = engine->pull_window(20, 3, out);
  EXPECT_EQ(r.status, PullStatus::kRendered);
  // The limit covers what this pull adds, not what the vector already held: 1 + 3 = 4. The presets
  // therefore start at index 1.
  ASSERT_EQ(out.size(), 4u);
  for (int i = 0; i < 3; ++i) ExpectComposite(out[1 + i], i + 1, 0.5f, 0);
  EXPECT_EQ(Position(*engine), 0) << "a window full of presets does not move";

  // Presets 4 and 5 leave one place, which the zero-length starting level takes. The 20 ms packet
  // no longer fits, so no time passes and the playhead stays at 0.
  Window w = Pull(*engine, 20, 3);
  ASSERT_EQ(w.packets.size(), 3u);
  ExpectComposite(w.packets[0], 4, 0.5f, 0);
  ExpectComposite(w.packets[1], 5, 0.5f, 0);
  ExpectPwle(w.packets[2], 0.5f, 100.0f, 0);  // the limit cuts the window here
  EXPECT_EQ(Position(*engine), 0);
}

// Preset 1 is gone after the playhead move, and preset 2 comes out at 0.8 * 0.5 = 0.4. A window of
// 0 ms is enough to deliver it, since presets take no time on the playhead.
TEST(ChunkingEngineTest, PresetsAreDroppedByPlayheadMovesAndScaledByTheUser) {
  RingScript ring(8);
  auto engine = ring.engine(RingMode::kStreaming);
  engine->inject_preset(1, 1.0f);
  engine->advance_playhead(10);
  engine->set_scaling(0.5f, 1.0f);
  engine->inject_preset(2, 0.8f);
  Window w = Pull(*engine, 0);
  ASSERT_EQ(w.packets.size(), 1u);
  ExpectComposite(w.packets[0], 2, 0.4f, 0);
}

TEST(ChunkingEngineTest, UnderrunHoldsTheLevelThenStarves) {
  RingScript ring(8);
  auto engine = ring.engine(RingMode::kStreaming);
  engine->set_profile(TestProfile());

  // Nothing ever written: no packet, no movement, one request (0, 0).
  Window w = Pull(*engine, 20);
  EXPECT_EQ(w.status, PullStatus::kUnderrun);
  EXPECT_TRUE(w.packets.empty());
  ASSERT_TRUE(w.request);
  EXPECT_EQ(*w.request, (DataRequest{0, 0}));
  EXPECT_EQ(Position(*engine), 0);
  // The window above and the 48 pulled here make 49 underruns, or 980 ms, one window short of
  // starving.
  for (int i = 2; i < 50; ++i) {
    w = Pull(*engine, 20);
    ASSERT_EQ(w.status, PullStatus::kUnderrun) << i;
    EXPECT_FALSE(w.request) << "asked once until re-armed";
  }
  // The 50th window brings 1000 ms of underrun.
  w = Pull(*engine, 20);
  EXPECT_EQ(w.status, PullStatus::kStarved);
  ASSERT_EQ(w.packets.size(), 1u);
  // Starving differs from the underruns before it by sending silence for the whole window, at the
  // profile's resonance because no point has set a frequency.
  ExpectPwle(w.packets[0], 0.0f, 150.0f, 20);
  EXPECT_EQ(Pull(*engine, 20).status, PullStatus::kStarved) << "starved until something resets";

  // prepare_resume ends the starved state, so the next dry window is an ordinary underrun again.
  engine->prepare_resume();
  EXPECT_EQ(Pull(*engine, 20).status, PullStatus::kUnderrun);
}

// With one point there is no segment to follow, yet there is a level to hold. So the playhead
// moves through the underrun, unlike on a ring that never had a point, where it stays at 0.
TEST(ChunkingEngineTest, UnderrunAfterAPointHoldsItsLevel) {
  RingScript ring(8);
  ring.physical(0, 0.5f, 100.0f);
  auto engine = ring.engine(RingMode::kStreaming);
  Window w = Pull(*engine, 20);
  EXPECT_EQ(w.status, PullStatus::kUnderrun);
  ASSERT_EQ(w.packets.size(), 2u);
  ExpectPwle(w.packets[1], 0.5f, 100.0f, 20);
  EXPECT_EQ(Position(*engine), 20);
}

// The gain ramps from 1.0 to 0.5 over 30 ms, so after 10 ms the amplitude is 1.0 - 0.5 * 10/30,
// about 0.833. The second window covers 10 to 35 ms and is cut at 30 into 20 + 5, because one
// linear packet could not show the bend there.
TEST(ChunkingEngineTest, ModifierRampEndFallsOnAPacketBoundary) {
  RingScript ring(8);
  // Both points have the same level, so any change of amplitude below comes from the modifier.
  ring.physical(0, 1.0f, 100.0f).physical(1000, 1.0f, 100.0f).end_marker(1000);
  ring.set_modifier(static_cast<uint32_t>(ModifierKind::kPhysical), 0.5f, 0.0f, 30);
  auto engine = ring.engine(RingMode::kSeekable);

  Window w = Pull(*engine, 10);
  ASSERT_EQ(w.packets.size(), 2u);
  ExpectPwle(w.packets[0], 1.0f, 100.0f, 0);
  ExpectPwle(w.packets[1], 1.0f - 0.5f * (10.0f / 30.0f), 100.0f, 10);

  w = Pull(*engine, 25);
  ASSERT_EQ(w.packets.size(), 2u);
  ExpectPwle(w.packets[0], 0.5f, 100.0f, 20);  // split where the ramp ends
  ExpectPwle(w.packets[1], 0.5f, 100.0f, 5);
}

// The first set_modifier completes, then the extra begin makes the sequence odd again, and the
// engine renders at the full 1.0. The last set_modifier finds it odd, keeps it so while writing
// and leaves it even, after which the gain of 0.25 applies at once, its ramp being 0 ms.
TEST(ChunkingEngineTest, ModifierIsTakenOnlyUnderAStableSequence) {
  RingScript ring(8);
  ring.physical(0, 1.0f, 100.0f).physical(1000, 1.0f, 100.0f);
  auto engine = ring.engine(RingMode::kStreaming);
  ring.set_modifier(static_cast<uint32_t>(ModifierKind::kPhysical), 0.25f, 0.0f, 0);
  ring.begin_modifier_write();  // caught mid-write: the block is not trusted
  Window w = Pull(*engine, 10);
  // Index 1 follows the zero-length starting level, which only the first window has. at() throws
  // if the packet is missing instead of reading past the end.
  ExpectPwle(w.packets.at(1), 1.0f, 100.0f, 10);
  ring.set_modifier(static_cast<uint32_t>(ModifierKind::kPhysical), 0.25f, 0.0f, 0);
  w = Pull(*engine, 10);
  ExpectPwle(w.packets.at(0), 0.25f, 100.0f, 10);
}

// A streaming engine ignores the seek: position and read count stay at 30 and 1. A seekable one
// finds its place from the slots again, which can also take the read count back, here from 2 to 1.
// That relies on the whole script still being in the ring.
TEST(ChunkingEngineTest, SeekOnlyInSeekableModeRescansFromSlotZero) {
  for (RingMode mode : {RingMode::kStreaming, RingMode::kSeekable}) {
    RingScript ring(8);
    ring.physical(0, 0.0f, 100.0f)
        .physical(100, 1.0f, 200.0f)
        .physical(200, 0.0f, 100.0f)
        .end_marker(300);
    auto engine = ring.engine(mode);
    Pull(*engine, 30);
    engine->seek_to(150);
    if (mode == RingMode::kStreaming) {
      EXPECT_EQ(Position(*engine), 30);
      EXPECT_EQ(ring.read_count(), 1u);
      continue;
    }
    EXPECT_EQ(Position(*engine), 150);
    EXPECT_EQ(ring.read_count(), 2u);
    EXPECT_NEAR(engine->last_frequency_hz(), 150.0f, 1e-3f) << "halfway between 200 and 100 Hz";
    // A negative target is clamped to 0, and the point at 0 ms is read again as the anchor.
    engine->seek_to(-40);
    EXPECT_EQ(Position(*engine), 0);
    EXPECT_EQ(ring.read_count(), 1u);
  }
}

// A request holds the time of the newest point, then the playhead. It is made when the newest
// point is at most 100 ms ahead, and then not repeated until the distance has been larger again.
TEST(ChunkingEngineTest, DataRequestAtTheExactThresholdAndReArming) {
  RingScript ring(8);
  ring.physical(0, 0.5f, 100.0f).physical(100, 0.5f, 100.0f);
  auto engine = ring.engine(RingMode::kStreaming);

  // A window of 0 ms renders nothing but still checks how far ahead the ring is filled, which lets
  // the test look at requests without moving the playhead.
  Window w = Pull(*engine, 0);
  ASSERT_TRUE(w.request) << "exactly 100 ms ahead still asks";
  EXPECT_EQ(*w.request, (DataRequest{100, 0}));
  EXPECT_FALSE(Pull(*engine, 0).request);

  ring.physical(250, 0.5f, 100.0f);  // more than 100 ms ahead: re-armed, no request
  EXPECT_FALSE(Pull(*engine, 0).request);
  // advance_playhead adds to the position: 149 leaves 250 - 149 = 101 ms ahead, and 1 more leaves
  // exactly 100, so the request comes.
  engine->advance_playhead(149);
  EXPECT_FALSE(Pull(*engine, 0).request) << "101 ms ahead";
  engine->advance_playhead(1);
  w = Pull(*engine, 0);
  ASSERT_TRUE(w.request);
  EXPECT_EQ(*w.request, (DataRequest{250, 150}));
}

// At 10 ms ahead the ring is well inside the request distance; no request comes because after an
// end marker there is nothing left to ask for.
TEST(ChunkingEngineTest, EndMarkerAsNewestSlotAsksForNothing) {
  RingScript ring(8);
  ring.physical(0, 0.5f, 100.0f).end_marker(10);
  auto engine = ring.engine(RingMode::kStreaming);
  EXPECT_FALSE(Pull(*engine, 0).request);
}

// The first pull reads one slot, and five more writes bring the counts to 6 written and 1 read.
// Five unread slots cannot fit in four, so one has been overwritten before it was read. The first
// closed window sends silence at the last known frequency, later ones send nothing.
TEST(ChunkingEngineTest, OverrunDesynchronisesForGood) {
  RingScript ring(4);
  ring.physical(0, 0.5f, 100.0f);
  auto engine = ring.engine(RingMode::kStreaming);
  Pull(*engine, 10);                                                // frequency known from here on
  for (int i = 0; i < 5; ++i) ring.physical(10 + i, 0.5f, 100.0f);  // slot_count + 1 ahead

  Window w = Pull(*engine, 20);
  EXPECT_EQ(w.status, PullStatus::kClosed);
  EXPECT_FALSE(w.request);
  ASSERT_EQ(w.packets.size(), 1u);
  ExpectPwle(w.packets[0], 0.0f, 100.0f, 20);
  EXPECT_TRUE(Desynced(*engine));

  w = Pull(*engine, 20);
  EXPECT_EQ(w.status, PullStatus::kClosed);
  EXPECT_TRUE(w.packets.empty());

  // Terminal: flush and presets do nothing, the playhead still moves.
  engine->flush();
  engine->inject_preset(1, 1.0f);
  engine->advance_playhead(100);
  // The closed windows and the flush left the playhead at 10, so the advance ends at 110.
  EXPECT_EQ(Position(*engine), 110);
  EXPECT_EQ(engine->with_core([](const EngineCore& c) { return c.pending_presets(); }), 0u);
  EXPECT_EQ(Pull(*engine, 20).status, PullStatus::kClosed);
}

// raw_slot takes the kind and time as they are, which lets the script write slots that the named
// helpers would not produce. The slot time 5 is wrong because the point before it is at 10.
TEST(ChunkingEngineTest, InconsistentSlotsDesynchronise) {
  struct Case {
    const char* what;
    int32_t kind;
    int64_t time_ms;
  };
  const Case cases[] = {
      {"time going back", 2, 5},
      {"kind 0", 0, 20},
      {"kind 5", 5, 20},
      {"kind -1", -1, 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RingScript ring(8);
    ring.physical(10, 0.5f, 100.0f);
    auto engine = ring.engine(RingMode::kStreaming);
    engine->advance_playhead(10);
    ring.raw_slot(c.kind, c.time_ms, 0.5f, 100.0f);
    // The preset is queued before the bad slot is met, and its packet survives. The closing
    // silence has 100 Hz, a frequency that can only come from the good first point, as no profile
    // is set.
    engine->inject_preset(7, 1.0f);
    Window w = Pull(*engine, 20);
    EXPECT_EQ(w.status, PullStatus::kClosed);
    // The preset stays; the window's rendered packets are replaced by silence.
    ASSERT_EQ(w.packets.size(), 2u);
    ExpectComposite(w.packets[0], 7, 1.0f, 0);
    ExpectPwle(w.packets[1], 0.0f, 100.0f, 20);
    EXPECT_TRUE(Desynced(*engine));
  }
}

// The same one-point ring is a mere underrun in streaming mode, where more data may come. A
// seekable ring has to reach an end marker, so running out of points means it is inconsistent.
TEST(ChunkingEngineTest, SeekableRingRunningDryCloses) {
  RingScript ring(8);
  ring.physical(0, 0.5f, 100.0f);
  auto engine = ring.engine(RingMode::kSeekable);
  Window w = Pull(*engine, 20);
  EXPECT_EQ(w.status, PullStatus::kClosed);
  ASSERT_EQ(w.packets.size(), 1u) << "the starting packet is removed again";
  ExpectPwle(w.packets[0], 0.0f, 100.0f, 20);
  EXPECT_TRUE(Desynced(*engine));
}

// kClosed here reports the refused argument alone: the core is still in sync, and one error record
// gives the reason. The message is compared whole, so a change to its wording in the engine has to
// be made here too.
TEST(ChunkingEngineTest, ZeroPacketLimitIsRefusedWithoutTouchingTheEngine) {
  korvane::logtest::LogCapture capture;
  korvane::logging::InitPlatformLogger("hapticflow_jni", korvane::logging::Level::Info);
  RingScript ring(8);
  auto engine = ring.engine(RingMode::kStreaming);
  engine->prepare_resume();
  std::vector<HapticPacket> out;
  PullResult r = engine->pull_window(20, 0, out);
  EXPECT_EQ(r.status, PullStatus::kClosed);
  EXPECT_FALSE(r.request);
  EXPECT_TRUE(out.empty());
  auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].prio, KORVANE_LOG_ERROR);
  EXPECT_EQ(records[0].message,
            "vibrator_chunking::chunking_engine: pull_window called with max_packets = Some(0); "
            "expected at least 1");
  EXPECT_FALSE(Desynced(*engine));
}

// A negative length counts as zero. Even the point lying exactly on the playhead stays unread, so
// a later window can still start from it.
TEST(ChunkingEngineTest, ZeroAndNegativeWindowsRenderNothing) {
  for (int32_t ms : {0, -20}) {
    RingScript ring(8);
    ring.physical(0, 0.5f, 100.0f);
    auto engine = ring.engine(RingMode::kStreaming);
    Window w = Pull(*engine, ms);
    EXPECT_EQ(w.status, PullStatus::kRendered);
    EXPECT_TRUE(w.packets.empty());
    EXPECT_EQ(ring.read_count(), 0u) << "no point is sampled";
  }
}

// The window after prepare_resume repeats 0.5 at 100 Hz for its full 20 ms and leaves the playhead
// at 20, so no part of the timeline is skipped. The window after that moves on to 40.
TEST(ChunkingEngineTest, ResumeReEmitsTheLastAudibleLevel) {
  RingScript ring(8);
  ring.physical(0, 0.5f, 100.0f).physical(1000, 0.5f, 100.0f);
  auto engine = ring.engine(RingMode::kStreaming);
  Pull(*engine, 20);
  engine->prepare_resume();
  Window w = Pull(*engine, 20);
  EXPECT_EQ(w.status, PullStatus::kRendered);
  ASSERT_EQ(w.packets.size(), 1u);
  ExpectPwle(w.packets[0], 0.5f, 100.0f, 20);
  EXPECT_EQ(Position(*engine), 20);
  w = Pull(*engine, 20);
  EXPECT_EQ(Position(*engine), 40) << "resumed: the next window renders again";
}

// Position, read count and amplitude return to 0. Keeping the frequency matters when no profile is
// set, as silence then has no other frequency to use.
TEST(ChunkingEngineTest, FlushResetsTheTimeline) {
  RingScript ring(8);
  ring.physical(0, 0.5f, 100.0f).physical(100, 0.5f, 100.0f);
  auto engine = ring.engine(RingMode::kStreaming);
  Pull(*engine, 50);
  ASSERT_EQ(ring.read_count(), 1u);
  engine->flush();
  EXPECT_EQ(Position(*engine), 0);
  EXPECT_EQ(ring.read_count(), 0u);
  EXPECT_EQ(engine->with_core([](const EngineCore& c) { return c.last_amplitude(); }), 0.0f);
  EXPECT_EQ(engine->last_frequency_hz(), 100.0f) << "the frequency survives a flush";
}

// Perceptual points need a profile to get a frequency; without one they use the last frequency,
// which is still unknown here. The packets are left out, but time passes all the same.
TEST(ChunkingEngineTest, NoProfileAndNoFrequencyRendersNoPackets) {
  RingScript ring(8);
  ring.perceptual(0, 1.0f, 0.5f).perceptual(100, 1.0f, 0.5f);
  auto engine = ring.engine(RingMode::kStreaming);
  Window w = Pull(*engine, 40);
  EXPECT_EQ(w.status, PullStatus::kRendered);
  EXPECT_TRUE(w.packets.empty()) << "a packet without a frequency means nothing";
  EXPECT_EQ(Position(*engine), 40);
}

// A producer in another thread keeps the ring topped up while the engine
// renders: the lock-free protocol never desynchronises an honest producer.
// The consumer stands in for the real-time writer loop, which never renders
// past what the producer has written, so it waits for points ahead of its
// window (without that pacing a descheduled producer would look like an
// underrun, which is a different scenario).
TEST(ChunkingEngineTest, ConcurrentProducerStreamsToTheEnd) {
  // 16 slots at 5 ms apart hold about 80 ms of points, far more than the 10 ms the consumer waits
  // for, so a full ring does not leave both threads waiting on each other.
  RingScript ring(16);
  auto engine = ring.engine(RingMode::kStreaming);
  constexpr int kPoints = 2000;
  // Stored once the producer is done; no playhead can pass it, so the consumer stops waiting for
  // points.
  constexpr int64_t kEverything = INT64_MAX;
  // Lets the producer leave its wait when the consumer gives up early. Without it, join could
  // block on a ring that nobody empties.
  std::atomic<bool> stop{false};
  std::atomic<int64_t> written_until_ms{-1};
  std::thread producer([&] {
    // Writes only into free slots, as an honest producer does.
    auto wait_for_room = [&] {
      // The unsigned difference of the two counts is the number of unread slots and stays right if
      // the counts wrap around.
      while (ring.write_count() - ring.read_count() >= ring.slot_count()) {
        if (stop.load()) return false;
        std::this_thread::yield();
      }
      return true;
    };
    for (int i = 0; i < kPoints; ++i) {
      if (!wait_for_room()) return;
      ring.physical(i * 5, (i % 10) / 10.0f, 100.0f + i % 50);
      // A new modifier comes every 35 ms with a gain of 0.5, 0.75 or 1.0. As none exceeds 1.0, the
      // ramps cannot push an amplitude out of range.
      if (i % 7 == 0) ring.set_modifier(2, 0.5f + (i % 3) * 0.25f, 0.0f, 15);
      // Must follow the slot's publication: a consumer that sees this time can then rely on the
      // point being in the ring.
      written_until_ms.store(i * 5);
    }
    if (wait_for_room()) ring.end_marker(kPoints * 5);
    written_until_ms.store(kEverything);
  });
  PullStatus status = PullStatus::kRendered;
  bool amplitudes_in_range = true;
  // Bounds both consumer loops, so a stall shows as a wrong final status instead of a test that
  // hangs.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (status != PullStatus::kEndOfStream && status != PullStatus::kClosed &&
         std::chrono::steady_clock::now() < deadline) {
    while (written_until_ms.load() < Position(*engine) + 10 &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    Window w = Pull(*engine, 10, 16);
    status = w.status;
    for (const HapticPacket& p : w.packets) {
      // The negated range test also catches NaN, which fails both comparisons.
      if (!(p.amplitude() >= 0.0f && p.amplitude() <= 1.0f)) amplitudes_in_range = false;
    }
    if (status == PullStatus::kStarved) engine->prepare_resume();
  }
  stop.store(true);
  producer.join();
  EXPECT_EQ(status, PullStatus::kEndOfStream);
  EXPECT_FALSE(Desynced(*engine));
  EXPECT_TRUE(amplitudes_in_range);
}

}  // namespace
}  // namespace korvane::vibrator_chunking
