// Every Parcel-class reader over arbitrary bytes: no crash, no leak, and a
// value that reads back writes the same value again.
#include <stddef.h>
#include <stdint.h>

#include <cstdlib>

#include <ifgen/korvane/hardware/drm.h>
#include <ifgen/korvane/hardware/input.h>
#include <korvane/binder_test.h>

namespace {

template <typename T>
void Sweep(const uint8_t* data, size_t size) {
  korvane::Parcel in;
  if (KParcelTest_setData(in.kparcel(), data, size) != STATUS_OK) return;
  while (in.dataAvail() > 0) {
    const size_t before = in.dataPosition();
    T value;
    if (value.readFromParcel(&in) != korvane::OK) return;
    korvane::Parcel out;
    if (value.writeToParcel(&out) != korvane::OK) abort();
    out.setDataPosition(0);
    T again;
    if (again.readFromParcel(&out) != korvane::OK || !(again == value)) abort();
    if (in.dataPosition() <= before) return;  // a frame always moves on
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Sweep<korvane::hardware::input::InputDeviceVibrationEffect>(data, size);
  Sweep<korvane::hardware::input::VibrationChannelConfig>(data, size);
  Sweep<korvane::hardware::drm::HdcpLevels>(data, size);
  return 0;
}
