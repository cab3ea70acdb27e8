// A value that writes itself into a korvane::Parcel and reads itself back.
#pragma once

#include <stdint.h>

#include <utils/Errors.h>

namespace korvane {

class Parcel;

class Parcelable {
 public:
  // Which side of the vendor boundary the type may cross.
  enum Stability : int32_t {
    STABILITY_LOCAL = 0,
    STABILITY_VINTF = 1,
  };

  virtual ~Parcelable() = default;
  virtual status_t writeToParcel(Parcel* parcel) const = 0;
  virtual status_t readFromParcel(const Parcel* parcel) = 0;
  virtual Stability getStability() const { return STABILITY_LOCAL; }
};

}  // namespace korvane
