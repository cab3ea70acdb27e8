// Persistable bundles: values, equality and the parcel form.
#include <string>

#include <gtest/gtest.h>
#include <korvane/binder_ndk.h>
#include <korvane/binder_test.h>

namespace {

// The bundle sits between two int32 markers, so the test shows that the reader starts at the
// current position and consumes exactly the bytes the writer produced.
TEST(PersistableBundleTest, RoundTripThroughAParcel) {
  KPersistableBundle* b = KPersistableBundle_new();
  KPersistableBundle_putBoolean(b, "on", true);
  KPersistableBundle_putInt(b, "n", -5);
  KPersistableBundle_putLong(b, "big", INT64_MAX);
  KPersistableBundle_putDouble(b, "d", 0.25);
  KPersistableBundle_putString(b, "s", "h\xc3\xa9");
  KParcel* p = KParcel_create();
  KParcel_writeInt32(p, 99);
  ASSERT_EQ(KPersistableBundle_writeToParcel(b, p), STATUS_OK);
  KParcel_writeInt32(p, 77);
  // The marker 99 fills bytes 0 to 3, so the bundle starts at offset 4.
  KParcel_setDataPosition(p, 4);
  KPersistableBundle* read = nullptr;
  ASSERT_EQ(KPersistableBundle_readFromParcel(p, &read), STATUS_OK);
  EXPECT_TRUE(KPersistableBundle_isEqual(b, read));
  int32_t after;
  KParcel_readInt32(p, &after);
  EXPECT_EQ(after, 77) << "the reader stops at the bundle's end";
  const char* s = nullptr;
  EXPECT_TRUE(KPersistableBundle_getString(read, "s", &s));
  EXPECT_STREQ(s, "h\xc3\xa9");
  int32_t n;
  EXPECT_FALSE(KPersistableBundle_getInt(read, "s", &n)) << "wrong type";
  EXPECT_TRUE(KPersistableBundle_getInt(read, "n", &n));
  EXPECT_EQ(n, -5);
  // Changing one value in the copy must break equality, which also shows that the copy does not
  // share its values with `b`.
  KPersistableBundle_putInt(read, "n", 6);
  EXPECT_FALSE(KPersistableBundle_isEqual(b, read));
  KPersistableBundle_delete(read);
  KPersistableBundle_delete(b);
  KParcel_delete(p);
}

// Each case is a raw run of int32 words. The first is a byte length that counts from the word
// after itself, so 4 covers just the entry count. In the last case, length 8 covers the count and
// the key length, which leaves the key word 0x61 outside.
TEST(PersistableBundleTest, MalformedFormsAreRefused) {
  struct Case {
    std::vector<int32_t> words;
    binder_status_t expected;
  };
  const Case cases[] = {
      {{}, STATUS_NOT_ENOUGH_DATA},
      {{0}, STATUS_BAD_VALUE},                       // length below the count word
      {{0x7fffffff, 0}, STATUS_NOT_ENOUGH_DATA},     // length past the data
      {{4, 0x7fffffff}, STATUS_BAD_VALUE},           // count cannot fit
      {{4, -1}, STATUS_BAD_VALUE},                   // negative count
      {{16, 1, 1, 0x61, 9, 0}, STATUS_BAD_VALUE},    // unknown type tag
      {{16, 1, -1, 2, 5, 0}, STATUS_BAD_VALUE},      // null key
      {{8, 1, 1, 0x61, 2, 5}, STATUS_BAD_VALUE},     // entry runs past the length
  };
  for (const Case& c : cases) {
    KParcel* p = KParcel_create();
    for (int32_t w : c.words) KParcel_writeInt32(p, w);
    KParcel_setDataPosition(p, 0);
    KPersistableBundle* read = nullptr;
    EXPECT_EQ(KPersistableBundle_readFromParcel(p, &read), c.expected) << c.words.size();
    // A refused read leaves the output pointer null, so this loop has no bundle to delete.
    EXPECT_EQ(read, nullptr);
    KParcel_delete(p);
  }
}

}  // namespace
