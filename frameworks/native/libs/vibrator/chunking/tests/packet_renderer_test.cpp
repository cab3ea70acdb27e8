/*
 * Checks how control points become packets, on a bare renderer without ring or engine. The tests
 * go from the packet's bytes and the user's scaling to physical levels, modifiers and segments,
 * and end with the cleaning of PWLE values. They set the renderer's fields directly. Its last
 * amplitude and frequency carry over between packets: a pushed PWLE packet records them, and a
 * later value without a usable frequency can fall back on the recorded one.
 */
#include "vibrator_chunking/packet_renderer.h"

#include <gtest/gtest.h>
#include <math.h>

#include "vibrator_chunking/testing/ring_script.h"

namespace korvane::vibrator_chunking {
namespace {

using testing::TestProfile;

// A packet takes 40 bytes whatever its tag, in little-endian order: 150.0f is 0x43160000 and -2 is
// 0xfffffffe. The arrays' unlisted elements are zero and bytes starts uninitialised, so CopyTo has
// to write the unused tail as zeros.
TEST(HapticPacketTest, WireLayoutOfBothTags) {
  uint8_t bytes[40];
  HapticPacket::Pwle(0.5f, 150.0f, 20).CopyTo(bytes);
  const uint8_t pwle[40] = {4,    0,    0,    0,    0x00, 0x00, 0x00, 0x3f,
                            0x00, 0x00, 0x16, 0x43, 20,   0,    0,    0};
  EXPECT_EQ(memcmp(bytes, pwle, 40), 0);

  HapticPacket::Composite(7, -2, 1.0f).CopyTo(bytes);
  const uint8_t composite[40] = {1,    0,    0,    0,    7,    0,    0,    0,
                                 0xfe, 0xff, 0xff, 0xff, 0x00, 0x00, 0x80, 0x3f};
  EXPECT_EQ(memcmp(bytes, composite, 40), 0);
}

TEST(UserScalingTest, ScaleFactorAndAdaptiveScale) {
  struct Case {
    float scale_factor;
    float adaptive;
    float in;
    float out;
  };
  // A factor of 2 is not a plain product: 0.5 becomes 0.8 while 1.0 stays 1.0. Smaller factors
  // multiply, as in 0.8 * 0.5 = 0.4. The adaptive scale then multiplies that result and the end is
  // capped, so 3 * 0.5 gives 1.0 and the last case gives 0.8 * 0.5 = 0.4.
  const Case cases[] = {
      {2.0f, 1.0f, 0.5f, 0.8f},   {2.0f, 1.0f, 1.0f, 1.0f}, {2.0f, 1.0f, 0.0f, 0.0f},
      {0.5f, 1.0f, 0.8f, 0.4f},   {1.0f, 3.0f, 0.5f, 1.0f}, {1.0f, 0.5f, 0.5f, 0.25f},
      {1.0f, 1.0f, 0.37f, 0.37f}, {0.0f, 1.0f, 0.9f, 0.0f}, {2.0f, 0.5f, 0.5f, 0.4f},
  };
  for (const Case& c : cases) {
    PacketRenderer r;
    r.scale_factor = c.scale_factor;
    r.adaptive_scale = c.adaptive;
    EXPECT_NEAR(r.apply_user_scaling(c.in), c.out, 1e-6f)
        << "s=" << c.scale_factor << " a=" << c.adaptive << " v=" << c.in;
  }
}

TEST(CompositePacketTest, ScaleIsClampedThenScaledThenMadeFinite) {
  struct Case {
    float raw;
    float scale;
  };
  const Case cases[] = {{NAN, 0.0f}, {INFINITY, 1.0f}, {-2.0f, 0.0f}, {0.25f, 0.25f}};
  for (const Case& c : cases) {
    PacketRenderer r;
    std::vector<HapticPacket> out;
    // The delay comes before the id here, the reverse of HapticPacket::Composite; both are
    // integers, so a swap would compile.
    r.push_composite_packet(out, 5, 21, c.raw);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(out[0].is_composite());
    EXPECT_EQ(out[0].delay_ms(), 5);
    EXPECT_EQ(out[0].primitive_id(), 21);
    EXPECT_EQ(out[0].scale(), c.scale) << c.raw;
    EXPECT_EQ(r.last_amplitude, 0.0f) << "a composite packet records no level";
  }
}

// Sharpness is clamped to 0..1. From 0 to 0.7 it runs from the band's low edge to the resonance,
// so 0.35 gives 50 + 100 * 0.5 = 100 Hz, and from there to 1.0 it runs up to the high edge.
TEST(ToPhysicalTest, SharpnessPicksFrequencyInsideTheBand) {
  PacketRenderer r;
  r.profile = TestProfile();
  const float sharpness[] = {0.0f, 0.35f, 0.7f, 1.0f, -1.0f, 2.0f};
  const float hz[] = {50.0f, 100.0f, 150.0f, 300.0f, 50.0f, 300.0f};
  for (int i = 0; i < 6; ++i) {
    EXPECT_NEAR(r.to_physical_at(ControlPointKind::kPerceptual, 0, 0.5f, sharpness[i]).frequency_hz,
                hz[i], 1e-3f)
        << sharpness[i];
  }
  // Without a finite resonance there is no bend at 0.7, and the sharpness spreads evenly over the
  // band: 50 + 250 * 0.5 = 175 Hz.
  r.profile = TestProfile(NAN);
  EXPECT_NEAR(r.to_physical_at(ControlPointKind::kPerceptual, 0, 0.5f, 0.5f).frequency_hz, 175.0f,
              1e-3f);
  // A NaN sharpness passes the clamp and lands on the band's low edge.
  EXPECT_EQ(r.to_physical_at(ControlPointKind::kPerceptual, 0, 0.5f, NAN).frequency_hz, 50.0f);
}

TEST(ToPhysicalTest, PerceptualLevelGoesThroughTheProfile) {
  PacketRenderer r;
  r.profile = TestProfile();
  Level l = r.to_physical_at(ControlPointKind::kPerceptual, 0, 0.5f, 0.35f);
  // Sharpness 0.35 picks 100 Hz in this profile, so the level must match a direct conversion at
  // that frequency.
  EXPECT_EQ(l.amplitude, r.profile->convert_intensity_to_amplitude(0.5f, 100.0f));
  EXPECT_EQ(r.to_physical_at(ControlPointKind::kPerceptual, 0, NAN, 0.35f).amplitude, 0.0f);

  // Without a profile perceptual points are silent at the last frequency.
  PacketRenderer bare;
  bare.last_frequency_hz = 123.0f;
  l = bare.to_physical_at(ControlPointKind::kPerceptual, 0, 1.0f, 0.5f);
  EXPECT_EQ(l.amplitude, 0.0f);
  EXPECT_EQ(l.frequency_hz, 123.0f);
  // A kind outside the enum's known values is treated like a perceptual point without a profile:
  // silent, at the last frequency.
  l = bare.to_physical_at(static_cast<ControlPointKind>(9), 0, 1.0f, 0.5f);
  EXPECT_EQ(l.amplitude, 0.0f);
  EXPECT_EQ(l.frequency_hz, 123.0f);
}

TEST(ToPhysicalTest, PhysicalValuesAreClampedAndScaled) {
  PacketRenderer r;
  r.scale_factor = 0.5f;
  // Clamping comes before scaling: 1.5 is cut to 1.0 and then halved. The other order would give
  // 0.75.
  Level l = r.to_physical_at(ControlPointKind::kPhysical, 0, 1.5f, 170.0f);
  EXPECT_EQ(l.amplitude, 0.5f);
  EXPECT_EQ(l.frequency_hz, 170.0f);
  EXPECT_EQ(r.to_physical_at(ControlPointKind::kPhysical, 0, 0.5f, -5.0f).frequency_hz, 0.0f);
  EXPECT_EQ(r.to_physical_at(ControlPointKind::kPhysical, 0, 0.5f, NAN).frequency_hz, 0.0f);
}

TEST(ToPhysicalTest, ModifierRampsFromTheValuesInForce) {
  PacketRenderer r;
  // After the kind come the target gain and offset, the ramp length, the gain and offset the ramp
  // starts from, and its start time. At 1050 ms the gain is 0.75 and the offset 10, so 0.8 at 100
  // Hz becomes 0.6 at 110 Hz.
  r.modifier = LevelModifier{
      static_cast<uint32_t>(ModifierKind::kPhysical), 0.5f, 20.0f, 100, 1.0f, 0.0f, 1000};
  struct Case {
    int64_t t;
    float amplitude;
    float hz;
  };
  // Before the start the ramp has not moved; halfway it is half way; after it the targets hold.
  const Case cases[] = {{900, 0.8f, 100.0f},
                        {1000, 0.8f, 100.0f},
                        {1050, 0.6f, 110.0f},
                        {1100, 0.4f, 120.0f},
                        {5000, 0.4f, 120.0f}};
  for (const Case& c : cases) {
    Level l = r.to_physical_at(ControlPointKind::kPhysical, c.t, 0.8f, 100.0f);
    EXPECT_NEAR(l.amplitude, c.amplitude, 1e-6f) << c.t;
    EXPECT_NEAR(l.frequency_hz, c.hz, 1e-4f) << c.t;
  }
  // A physical modifier leaves perceptual points alone, and the reverse.
  r.profile = TestProfile();
  PacketRenderer plain = r;
  plain.modifier.reset();
  EXPECT_EQ(r.to_physical_at(ControlPointKind::kPerceptual, 1100, 0.5f, 0.5f).amplitude,
            plain.to_physical_at(ControlPointKind::kPerceptual, 1100, 0.5f, 0.5f).amplitude);
  r.modifier->kind = static_cast<uint32_t>(ModifierKind::kPerceptual);
  EXPECT_EQ(r.to_physical_at(ControlPointKind::kPhysical, 1100, 0.8f, 100.0f).amplitude, 0.8f);
  // Perceptual: intensity times gain, sharpness plus offset, both clamped.
  EXPECT_EQ(r.to_physical_at(ControlPointKind::kPerceptual, 1100, 0.8f, 0.35f).frequency_hz,
            300.0f);
}

// A quarter of the way gives 0.2 + 0.4 * 0.25 = 0.3 and 100 + 100 * 0.25 = 125 Hz. Times outside
// the segment take the nearer end's level, and two points at one time leave no length to divide
// by, so the second one wins.
TEST(SegmentTest, LinearInPhysicalDomain) {
  PacketRenderer r;
  ControlPoint a{0, ControlPointKind::kPhysical, 0.2f, 100.0f};
  ControlPoint b{100, ControlPointKind::kPhysical, 0.6f, 200.0f};
  Level mid = r.evaluate_segment_at(a, b, 25);
  EXPECT_NEAR(mid.amplitude, 0.3f, 1e-6f);
  EXPECT_NEAR(mid.frequency_hz, 125.0f, 1e-4f);
  EXPECT_EQ(r.evaluate_segment_at(a, b, -50).amplitude, 0.2f);
  EXPECT_EQ(r.evaluate_segment_at(a, b, 500).amplitude, 0.6f);
  // Same time: the second point's level.
  ControlPoint c{0, ControlPointKind::kPhysical, 0.9f, 180.0f};
  EXPECT_EQ(r.evaluate_segment_at(a, c, 0).amplitude, 0.9f);
  EXPECT_EQ(r.evaluate_segment_at(a, c, 0).frequency_hz, 180.0f);
  // Times far apart do not overflow.
  ControlPoint far{INT64_MAX, ControlPointKind::kPhysical, 1.0f, 100.0f};
  ControlPoint early{INT64_MIN, ControlPointKind::kPhysical, 0.0f, 100.0f};
  // The distance between these times does not fit in int64_t, so a plain signed subtraction would
  // overflow.
  EXPECT_TRUE(isfinite(r.evaluate_segment_at(early, far, 0).amplitude));
}

TEST(PushPwleTest, SanitisesAndRecordsTheLevel) {
  struct Case {
    bool profile;
    float last_hz;
    Level in;
    Level out;
  };
  // The amplitude ends up in 0..1, with NaN as 0. A finite frequency is clamped to the band if
  // there is a profile and kept otherwise, even at 0. A non-finite one becomes the profile's
  // resonance, or the last frequency without a profile.
  const Case cases[] = {
      {false, 80.0f, {1.5f, 170.0f}, {1.0f, 170.0f}},
      {false, 80.0f, {NAN, 170.0f}, {0.0f, 170.0f}},
      {false, 80.0f, {-INFINITY, 170.0f}, {0.0f, 170.0f}},
      {false, 80.0f, {0.5f, NAN}, {0.5f, 80.0f}},
      {false, 80.0f, {0.5f, 0.0f}, {0.5f, 0.0f}},
      {true, 80.0f, {0.5f, 0.0f}, {0.5f, 50.0f}},
      {true, 80.0f, {0.5f, 900.0f}, {0.5f, 300.0f}},
      {true, 80.0f, {0.5f, INFINITY}, {0.5f, 150.0f}},
  };
  for (const Case& c : cases) {
    PacketRenderer r;
    if (c.profile) r.profile = TestProfile();
    r.last_frequency_hz = c.last_hz;
    std::vector<HapticPacket> out;
    r.push_pwle_packet(out, c.in, 20);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].amplitude(), c.out.amplitude) << c.in.amplitude;
    EXPECT_EQ(out[0].frequency_hz(), c.out.frequency_hz) << c.in.frequency_hz;
    EXPECT_EQ(out[0].duration_ms(), 20);
    // The renderer must remember the cleaned values that went into the packet, not the raw input,
    // because later packets may build on them.
    EXPECT_EQ(r.last_amplitude, c.out.amplitude);
    EXPECT_EQ(r.last_frequency_hz, c.out.frequency_hz);
  }
  // With a NaN resonance a non-finite frequency falls to the band's low edge.
  PacketRenderer r;
  r.profile = TestProfile(NAN);
  std::vector<HapticPacket> out;
  r.push_pwle_packet(out, {0.5f, NAN}, 20);
  EXPECT_EQ(out.at(0).frequency_hz(), 50.0f);
}

// The amplitude is recorded even though no packet goes out, and the frequency stays unknown.
TEST(PushPwleTest, NoFrequencyAnywhereSkipsThePacket) {
  PacketRenderer r;  // no profile, last frequency unknown
  std::vector<HapticPacket> out;
  r.push_pwle_packet(out, {0.7f, NAN}, 20);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(r.last_amplitude, 0.7f);
  EXPECT_TRUE(isnan(r.last_frequency_hz));
}

}  // namespace
}  // namespace korvane::vibrator_chunking
