// The input vibration types in the korvane::Parcel style: their frames,
// round trips and the refusals of the parcelable array.
#include <gtest/gtest.h>

#include <ifgen/korvane/hardware/input.h>

namespace {

using korvane::Parcel;
using korvane::hardware::input::InputDeviceVibrationEffect;
using korvane::hardware::input::VibrationChannelConfig;

std::vector<int32_t> Words(const Parcel& p) {
  std::vector<int32_t> out;
  p.setDataPosition(0);
  int32_t w = 0;
  while (p.readInt32(&w) == korvane::OK) out.push_back(w);
  p.setDataPosition(0);
  return out;
}

void SetWords(Parcel* p, const std::vector<int32_t>& words) {
  p->freeData();
  for (int32_t w : words) p->writeInt32(w);
  p->setDataPosition(0);
}

VibrationChannelConfig Channel(int32_t id, std::vector<int32_t> amplitudes) {
  VibrationChannelConfig c;
  c.channelId = id;
  c.amplitudes = std::move(amplitudes);
  return c;
}

InputDeviceVibrationEffect Effect() {
  InputDeviceVibrationEffect e;
  e.deviceId = 7;
  e.repeat = -1;
  e.token = 0x55;
  e.timings = {0x100000000, 20};
  e.channels = {Channel(1, {255, 0}), Channel(2, {})};
  return e;
}

TEST(InputVibration, ChannelFrameWords) {
  Parcel p;
  ASSERT_EQ(Channel(3, {9, 8}).writeToParcel(&p), korvane::OK);
  EXPECT_EQ(Words(p), (std::vector<int32_t>{20, 3, 2, 9, 8}));
}

TEST(InputVibration, RoundTrips) {
  Parcel p;
  ASSERT_EQ(Effect().writeToParcel(&p), korvane::OK);
  ASSERT_EQ(InputDeviceVibrationEffect().writeToParcel(&p), korvane::OK);
  p.setDataPosition(0);
  InputDeviceVibrationEffect back, empty;
  empty.deviceId = 99;
  ASSERT_EQ(back.readFromParcel(&p), korvane::OK);
  ASSERT_EQ(empty.readFromParcel(&p), korvane::OK);
  EXPECT_EQ(back, Effect());
  EXPECT_EQ(empty, InputDeviceVibrationEffect());
  EXPECT_EQ(p.dataAvail(), 0u);
  EXPECT_EQ(back.getStability(), korvane::Parcelable::STABILITY_LOCAL);
  EXPECT_EQ(back.channels[0].getStability(), korvane::Parcelable::STABILITY_LOCAL);
}

// Frames of other sizes: fields beyond the size keep their values, longer
// frames are skipped to their end, broken sizes are refused.
TEST(InputVibration, FrameSizes) {
  Parcel p;
  SetWords(&p, {8, 4, 77, 77, 42});
  VibrationChannelConfig c = Channel(1, {5});
  ASSERT_EQ(c.readFromParcel(&p), korvane::OK);
  EXPECT_EQ(c, Channel(4, {5}));
  EXPECT_EQ(p.dataPosition(), 8u);

  SetWords(&p, {20, 4, 1, 6, 99, 42});
  ASSERT_EQ(c.readFromParcel(&p), korvane::OK);
  EXPECT_EQ(c, Channel(4, {6}));
  EXPECT_EQ(p.readInt32(), 42);  // a newer writer's trailing field (99) is skipped

  for (int32_t size : {3, 0, -1}) {
    SetWords(&p, {size, 1, 1});
    EXPECT_EQ(c.readFromParcel(&p), korvane::BAD_VALUE) << size;
  }
  // A frame whose end would pass the largest int32 position.
  SetWords(&p, {0, INT32_MAX - 3, 1});
  p.setDataPosition(4);
  EXPECT_EQ(c.readFromParcel(&p), korvane::BAD_VALUE);
}

// The channel array: count, then each element behind a marker of exactly 1.
TEST(InputVibration, ChannelArrayRefusals) {
  // Effect frame up to the channels: size, three ints, empty timings.
  const std::vector<int32_t> head = {200, 5, 6, 7, 0};
  const struct {
    const char* what;
    std::vector<int32_t> tail;
    korvane::status_t want;
  } cases[] = {
      {"count 20, 8 bytes left", {20, 1, 12}, korvane::BAD_VALUE},
      {"negative count", {-1}, korvane::UNEXPECTED_NULL},
      {"marker 0", {1, 0, 12, 1, 0}, korvane::UNEXPECTED_NULL},
      {"marker 2", {1, 2, 12, 1, 0}, korvane::UNEXPECTED_NULL},
      {"second marker 2", {2, 1, 12, 1, 0, 2, 12, 1, 0}, korvane::UNEXPECTED_NULL},
      {"null amplitudes", {1, 1, 12, 1, -1}, korvane::UNEXPECTED_NULL},
  };
  for (const auto& c : cases) {
    std::vector<int32_t> words = head;
    words.insert(words.end(), c.tail.begin(), c.tail.end());
    Parcel p;
    SetWords(&p, words);
    InputDeviceVibrationEffect e = Effect();
    EXPECT_EQ(e.readFromParcel(&p), c.want) << c.what;
    // Fields before the failure keep their new values.
    EXPECT_EQ(e.deviceId, 5) << c.what;
    EXPECT_TRUE(e.timings.empty()) << c.what;
  }
  {  // The count is refused before anything is allocated: the old elements stay.
    Parcel p;
    std::vector<int32_t> words = head;
    words.insert(words.end(), {20, 1, 12});
    SetWords(&p, words);
    InputDeviceVibrationEffect e = Effect();
    ASSERT_EQ(e.readFromParcel(&p), korvane::BAD_VALUE);
    EXPECT_EQ(e.channels, Effect().channels);
  }
}

}  // namespace
