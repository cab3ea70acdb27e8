// ResetReason's exported codecs: one value and arrays in the backing int32
// forms, any int32 kept, and its debug text.
#include <gtest/gtest.h>

#include <secelem_types/ifgen/korvane/hardware/secure_element/common.h>

namespace {

namespace rr = secelem_types::ifgen::korvane::hardware::secure_element::common::ResetReason;
using ResetReason = rr::ResetReason;
using binder_safe::OwnedParcel;

// Checks that ResetReason values cross a parcel as plain int32 words, singly and in arrays, and
// that numbers without a name survive. The tests write through the codecs, look at the raw words
// with Words, then read back from the same parcel. Words reads from position 0 until a read fails
// and rewinds afterwards, so the typed reads that follow start at the first value.
std::vector<int32_t> Words(OwnedParcel& owned) {
  std::vector<int32_t> out;
  KParcel_setDataPosition(owned.get(), 0);
  int32_t w = 0;
  while (KParcel_readInt32(owned.get(), &w) == STATUS_OK) out.push_back(w);
  KParcel_setDataPosition(owned.get(), 0);
  return out;
}

TEST(ResetReason, ValuesTravelAsInt32AndAnyIsKept) {
  OwnedParcel owned = OwnedParcel::create();
  binder_safe::Parcel p = owned.parcel();
  const ResetReason values[] = {ResetReason::POWER_CYCLE, static_cast<ResetReason>(7),
                                static_cast<ResetReason>(-5)};
  for (ResetReason v : values) ASSERT_EQ(rr::write_to_parcel(p, v), binder_safe::OK);
  EXPECT_EQ(Words(owned), (std::vector<int32_t>{1, 7, -5}));
  for (ResetReason v : values) {
    ResetReason back = ResetReason::UNKNOWN;
    ASSERT_EQ(rr::read_from_parcel(p, &back), binder_safe::OK);
    EXPECT_EQ(back, v);
  }
  // The loop above used up the three words, so this read fails and must leave its output as it
  // was.
  ResetReason untouched = ResetReason::OTA_UPDATE;
  EXPECT_NE(rr::read_from_parcel(p, &untouched), binder_safe::OK);  // nothing left
  EXPECT_EQ(untouched, ResetReason::OTA_UPDATE);
}

TEST(ResetReason, ArraysAreTheInt32ArrayForm) {
  OwnedParcel owned = OwnedParcel::create();
  binder_safe::Parcel p = owned.parcel();
  const std::vector<ResetReason> values = {ResetReason::WARM_RESET, static_cast<ResetReason>(99)};
  ASSERT_EQ(rr::write_to_parcel(p, values), binder_safe::OK);
  ASSERT_EQ(rr::write_to_parcel(p, std::optional<std::vector<ResetReason>>()), binder_safe::OK);
  // The first array is its count 2 followed by 2 and 99; the absent optional is the single word
  // -1.
  EXPECT_EQ(Words(owned), (std::vector<int32_t>{2, 2, 99, -1}));

  std::optional<std::vector<ResetReason>> back;
  ASSERT_EQ(rr::read_from_parcel(p, &back), binder_safe::OK);
  EXPECT_EQ(back, values);
  ASSERT_EQ(rr::read_from_parcel(p, &back), binder_safe::OK);
  EXPECT_FALSE(back.has_value());

  // A count beyond the bytes left fails like the int32 array read.
  OwnedParcel bad = OwnedParcel::create();
  KParcel_writeInt32(bad.get(), 1000);
  KParcel_writeInt32(bad.get(), 1);
  KParcel_setDataPosition(bad.get(), 0);
  std::optional<std::vector<int32_t>> raw;
  // The expected status is taken from the plain int32 reader, not spelled out, so the two readers
  // must agree.
  const binder_safe::status_t want = binder_safe::read(bad.parcel(), raw);
  // The first read moved the position; without this the second reader would not start at the
  // count.
  KParcel_setDataPosition(bad.get(), 0);
  EXPECT_NE(want, binder_safe::OK);
  EXPECT_EQ(rr::read_from_parcel(bad.parcel(), &back), want);
}

TEST(ResetReason, DebugText) {
  const struct {
    int32_t value;
    const char* text;
  } cases[] = {
      {0, "r#UNKNOWN"}, {1, "r#POWER_CYCLE"}, {2, "r#WARM_RESET"},
      {3, "r#ADMINISTRATIVE_RESET"}, {4, "r#OTA_UPDATE"}, {7, "7"}, {-1, "-1"},
  };
  for (const auto& c : cases) EXPECT_EQ(rr::to_string(static_cast<ResetReason>(c.value)), c.text);
}

}  // namespace
