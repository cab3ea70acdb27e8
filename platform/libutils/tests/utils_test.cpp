/*
 * Tests the boot clock, the conversions between the string classes, and the strict and lossy
 * handling of malformed UTF-8.
 */
#include <gtest/gtest.h>

#include "utils/String16.h"
#include "utils/String8.h"
#include "utils/SystemClock.h"
#include "utils/Unicode.h"

using namespace korvane;

TEST(UtilsTest, ElapsedRealtimeIsMonotonic) {
  int64_t a = elapsedRealtimeNano();
  int64_t b = elapsedRealtimeNano();
  EXPECT_GT(a, 0);
  // Two quick readings may be equal, so the order is not strict.
  EXPECT_LE(a, b);
}

TEST(UtilsTest, StringConversions) {
  const char* texts[] = {"", "plain", "caf\xc3\xa9", "emoji \xf0\x9f\x98\x80 end"};
  for (const char* t : texts) {
    String16 s16(t);
    EXPECT_EQ(String8(s16).view(), t);
  }
  EXPECT_EQ(String16("\xf0\x9f\x98\x80").size(), 2u);  // a surrogate pair
  // The literal is split because a hex escape would otherwise take the "b" as another digit.
  EXPECT_EQ(String16("a\xff" "b").view(), u"a\uFFFDb");
}

TEST(UtilsTest, Utf8Validation) {
  // The refused cases are a cut sequence, an overlong slash, the surrogate U+D800 and U+110000,
  // one past the last code point.
  const struct { const char* s; bool ok; } cases[] = {
      {"abc", true},           {"\xc3\xa9", true},      {"\xc3", false},
      {"\xc0\xaf", false},     {"\xed\xa0\x80", false}, {"\xf4\x90\x80\x80", false},
      {"\xf0\x9f\x98\x80", true},
  };
  for (const auto& c : cases) EXPECT_EQ(unicode::IsValidUtf8(c.s), c.ok) << c.s;
  std::string out;
  EXPECT_FALSE(unicode::Utf16ToUtf8(std::u16string(1, u'\xD800'), &out, false));
}

TEST(UtilsTest, Utf8Lossy) {
  // The strings with an embedded NUL need an explicit length, or they would end at it.
  const struct { std::string in, out; } cases[] = {
      {"", ""},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"a\xff" "b", "a\xef\xbf\xbd" "b"},
      {"\xc3", "\xef\xbf\xbd"},
      {"x\xed\xa0\x80", "x\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {std::string("nul\0in", 6), std::string("nul\0in", 6)},
  };
  for (const auto& c : cases) EXPECT_EQ(unicode::Utf8Lossy(c.in), c.out) << c.in;
}
