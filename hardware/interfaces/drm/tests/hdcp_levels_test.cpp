// HdcpLevels in the korvane::Parcel style: its frame, round trip and
// stability.
#include <gtest/gtest.h>

#include <ifgen/korvane/hardware/drm.h>

namespace {

using korvane::Parcel;
using korvane::hardware::drm::HdcpLevels;

TEST(HdcpLevels, FrameRoundTripAndStability) {
  HdcpLevels levels;
  levels.connected = 1;
  levels.maximum = 2;
  Parcel p;
  ASSERT_EQ(levels.writeToParcel(&p), korvane::OK);
  p.setDataPosition(0);
  EXPECT_EQ(p.readInt32(), 12);
  EXPECT_EQ(p.readInt32(), 1);
  EXPECT_EQ(p.readInt32(), 2);
  EXPECT_EQ(p.dataAvail(), 0u);

  p.setDataPosition(0);
  HdcpLevels back;
  ASSERT_EQ(back.readFromParcel(&p), korvane::OK);
  EXPECT_EQ(back, levels);

  // Through the base class, as a holder of any parcelable sees it.
  const korvane::Parcelable& base = levels;
  EXPECT_EQ(base.getStability(), korvane::Parcelable::STABILITY_VINTF);
}

TEST(HdcpLevels, ShortFrameKeepsTheRest) {
  Parcel p;
  for (int32_t w : {8, 3, 4}) p.writeInt32(w);
  p.setDataPosition(0);
  HdcpLevels levels;
  levels.maximum = 9;
  ASSERT_EQ(levels.readFromParcel(&p), korvane::OK);
  EXPECT_EQ(levels.connected, 3);
  EXPECT_EQ(levels.maximum, 9);
  EXPECT_EQ(p.dataPosition(), 8u);
}

}  // namespace
