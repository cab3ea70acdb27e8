// FoamProfile: how strongly one vibrator can shake at each frequency, related
// to what a person can feel. Perceptual control points (intensity and
// sharpness, 0..1) become a drive amplitude and a frequency through it.
#pragma once

#include <optional>
#include <vector>

namespace korvane::vibrator_chunking {

// The minimum acceleration a person perceives at `frequency_hz`, in dB, from
// a fixed 41-point curve (0.4..400 Hz, flat outside, NaN for NaN).
float get_min_perceptible_acceleration_db(float frequency_hz);

// The perceptible threshold: that minimum raised by a 10 dB margin, as a
// linear acceleration.
float perceptible_threshold(float frequency_hz);

class FoamProfile {
 public:
  // Builds the profile from the device's frequency-to-maximum-acceleration
  // table (frequencies ascending) and its resonant frequency (taken as given,
  // may be NaN). None for a table that cannot drive perceptible output: empty
  // or of unequal lengths, no entry reaching the threshold, no positive peak
  // inside the band. Also none for frequencies that are not finite and
  // ascending (an inverted band has no meaning).
  static std::optional<FoamProfile> create(std::vector<float> frequencies,
                                           std::vector<float> accelerations,
                                           float resonant_frequency_hz);

  // Drive amplitude in 0..1 that makes `intensity` (0: just perceptible,
  // 1: the strongest the device reaches in its band) felt at `frequency_hz`.
  float convert_intensity_to_amplitude(float intensity, float frequency_hz) const;

  float resonant_frequency_hz() const { return resonant_hz_; }
  float band_low_hz() const { return band_low_hz_; }
  float band_high_hz() const { return band_high_hz_; }
  float headroom_db() const { return headroom_db_; }

 private:
  FoamProfile() = default;

  // The table's maximum acceleration at `frequency_hz`, linearly
  // interpolated; none outside the table or for NaN.
  std::optional<float> max_acceleration_at(float frequency_hz) const;

  std::vector<float> frequencies_;
  std::vector<float> accelerations_;
  float resonant_hz_ = 0.0f;
  float band_low_hz_ = 0.0f;
  float band_high_hz_ = 0.0f;
  float headroom_db_ = 0.0f;
};

}  // namespace korvane::vibrator_chunking
