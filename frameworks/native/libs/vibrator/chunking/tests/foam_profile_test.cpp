/*
 * Checks how a device's frequency and acceleration tables become a usable band, a headroom and
 * drive amplitudes. The perceptibility curve comes first, since the threshold, the band edges and
 * the headroom all rest on it. The profile tests then go from building and refusing tables to
 * converting an intensity. Several use the shared test profile, which peaks at 2.0 at 150 Hz, so
 * changing its tables changes the numbers expected here.
 */
#include "vibrator_chunking/foam_profile.h"

#include <gtest/gtest.h>
#include <math.h>

#include "vibrator_chunking/testing/ring_script.h"

namespace korvane::vibrator_chunking {
namespace {

using testing::TestAccelerations;
using testing::TestFrequencies;
using testing::TestProfile;

TEST(PerceptibleCurveTest, CurvePointsAndInterpolation) {
  struct Case {
    float hz;
    float db;
  };
  // The end values hold beyond both ends of the curve, and values between its points are linear in
  // hertz and decibels. 1.2 Hz lies halfway between 0.4 and 2.0, giving -83.835 dB.
  const Case cases[] = {
      {-5.0f, -97.81f},
      {0.0f, -97.81f},
      {0.4f, -97.81f},
      {2.0f, -69.86f},
      {8.64f, -50.84f},
      {72.0f, -31.55f},
      {150.0f, -31.35f},
      {400.0f, -19.81f},
      {1000.0f, -19.81f},
      {INFINITY, -19.81f},
      {160.0f, -31.35f + 0.33f * (10.0f / 29.16f)},
      {1.2f, -97.81f + (-69.86f + 97.81f) * 0.5f},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(get_min_perceptible_acceleration_db(c.hz), c.db, 1e-4f) << c.hz << " Hz";
  }
  EXPECT_NEAR(get_min_perceptible_acceleration_db(160.0f), -31.237f, 1e-3f);
  EXPECT_TRUE(isnan(get_min_perceptible_acceleration_db(NAN)));
}

TEST(PerceptibleCurveTest, ThresholdIsCurvePlusTenDecibels) {
  // -31.35 + 10 = -21.35 dB, an acceleration of about 0.0856.
  EXPECT_NEAR(perceptible_threshold(150.0f), powf(10.0f, (-31.35f + 10.0f) / 20.0f), 1e-7f);
}

TEST(FoamProfileTest, BandAndHeadroomOfAWholeTable) {
  FoamProfile p = TestProfile();
  EXPECT_EQ(p.band_low_hz(), 50.0f);
  EXPECT_EQ(p.band_high_hz(), 300.0f);
  EXPECT_EQ(p.resonant_frequency_hz(), 150.0f);
  // The peak of 2.0 is about 6.02 dB, and the curve at 150 Hz is -31.35 dB, so the headroom is
  // about 37.37 dB.
  EXPECT_NEAR(p.headroom_db(), 20.0f * log10f(2.0f) + 31.35f, 1e-4f);
}

TEST(FoamProfileTest, BandEdgesInterpolateTheThresholdCrossings) {
  // Below the threshold at 50 Hz and 300 Hz, above it in between.
  const float t100 = perceptible_threshold(100.0f);
  const float t200 = perceptible_threshold(200.0f);
  // Acceleration rises from 0 to four times the threshold and falls back to 0, which puts the
  // crossings at 62.5 and 275 Hz. The threshold used is the one at the table entry inside the
  // band, not one taken at the crossing.
  auto p = FoamProfile::create({50.0f, 100.0f, 200.0f, 300.0f}, {0.0f, 4 * t100, 4 * t200, 0.0f},
                               150.0f);
  ASSERT_TRUE(p);
  // Low: from 50 Hz toward 100 Hz, a quarter of the way (threshold at 100 Hz).
  EXPECT_NEAR(p->band_low_hz(), 50.0f + 50.0f * 0.25f, 1e-3f);
  // High: from 200 Hz toward 300 Hz, three quarters of the way down to 0.
  EXPECT_NEAR(p->band_high_hz(), 200.0f + 100.0f * 0.75f, 1e-3f);
}

TEST(FoamProfileTest, RefusedTables) {
  struct Case {
    const char* why;
    std::vector<float> f;
    std::vector<float> a;
  };
  const Case cases[] = {
      {"empty", {}, {}},
      {"unequal lengths", {100.0f, 200.0f}, {1.0f}},
      {"all below threshold", {100.0f, 200.0f}, {1e-4f, 1e-4f}},
      {"NaN accelerations", {100.0f, 200.0f}, {NAN, NAN}},
      {"descending", {200.0f, 100.0f}, {1.0f, 1.0f}},
      {"NaN frequency", {NAN, 100.0f}, {1.0f, 1.0f}},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(FoamProfile::create(c.f, c.a, 150.0f)) << c.why;
  }
}

// With one entry there is nothing to interpolate, so both band edges are its frequency. A NaN
// resonance does not refuse the table and is kept as it is.
TEST(FoamProfileTest, SingleEntryAndExactThreshold) {
  auto single = FoamProfile::create({120.0f}, {0.5f}, NAN);
  ASSERT_TRUE(single);
  EXPECT_EQ(single->band_low_hz(), 120.0f);
  EXPECT_EQ(single->band_high_hz(), 120.0f);
  EXPECT_NEAR(single->headroom_db(),
              20.0f * log10f(0.5f) - get_min_perceptible_acceleration_db(120.0f), 1e-4f);
  EXPECT_TRUE(isnan(single->resonant_frequency_hz()));

  // Exactly at the threshold counts as reaching it.
  EXPECT_TRUE(FoamProfile::create({120.0f}, {perceptible_threshold(120.0f)}, 150.0f));
}

TEST(FoamProfileTest, FirstOfEqualPeaksSetsHeadroom) {
  auto p = FoamProfile::create({100.0f, 200.0f}, {1.0f, 1.0f}, 150.0f);
  ASSERT_TRUE(p);
  // An acceleration of 1.0 is 0 dB, so the headroom is just the curve's value negated, which tells
  // which of the two peaks was used.
  EXPECT_NEAR(p->headroom_db(), -get_min_perceptible_acceleration_db(100.0f), 1e-4f);
}

// The target in decibels is the curve's value plus intensity times headroom, and the amplitude is
// that target over the table's maximum at the frequency. At 150 Hz full intensity gives -31.35 +
// 37.37 = 6.02 dB, or 2.0, over a maximum of 2.0. At 125 Hz the maximum is halfway between 1.0 and
// 2.0.
TEST(FoamProfileTest, IntensityToAmplitude) {
  FoamProfile p = TestProfile();
  EXPECT_EQ(p.convert_intensity_to_amplitude(0.0f, 150.0f), 0.0f);
  EXPECT_EQ(p.convert_intensity_to_amplitude(-1.0f, 150.0f), 0.0f);
  EXPECT_EQ(p.convert_intensity_to_amplitude(NAN, 150.0f), 0.0f);
  EXPECT_EQ(p.convert_intensity_to_amplitude(1.0f, 40.0f), 0.0f) << "below the table";
  EXPECT_EQ(p.convert_intensity_to_amplitude(1.0f, 301.0f), 0.0f) << "above the table";
  EXPECT_EQ(p.convert_intensity_to_amplitude(1.0f, NAN), 0.0f);
  // Full intensity at the peak reaches exactly the peak acceleration.
  EXPECT_NEAR(p.convert_intensity_to_amplitude(1.0f, 150.0f), 1.0f, 1e-5f);
  // Away from the peak the full headroom asks for more than the device has.
  EXPECT_EQ(p.convert_intensity_to_amplitude(1.0f, 300.0f), 1.0f);
  // Half intensity at 125 Hz: target over the interpolated maximum (1.5).
  float target =
      powf(10.0f, (get_min_perceptible_acceleration_db(125.0f) + 0.5f * p.headroom_db()) / 20.0f);
  EXPECT_NEAR(p.convert_intensity_to_amplitude(0.5f, 125.0f), target / 1.5f, 1e-6f);
}

}  // namespace
}  // namespace korvane::vibrator_chunking
