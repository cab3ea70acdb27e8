/*
 * Checks that a string pool returns the strings it was built from, in UTF-8 and UTF-16, and that
 * setTo refuses pools that are cut short, damaged or misaligned. Pools come from BuildStringPool,
 * and the damage cases patch bytes at fixed header positions or at the place SecondString
 * computes. A refused pool must report kResBadType.
 */
#include "korvanefw/string_pool.h"

#include <gtest/gtest.h>
#include <string.h>

#include <functional>

#include "aligned.h"
#include "korvanefw_testing/table_builder.h"

namespace korvane {
namespace {

using restest::Aligned;
using restest::BuildStringPool;

// Covers the empty string, plain ASCII, and two- and four-byte UTF-8 sequences; the last needs a
// surrogate pair in UTF-16. The strings are distinct, as the indexOfString check expects each to
// be found at its own index.
const std::vector<std::string> kStrings = {"", "res/layout/main.xml", "h\xC3\xA9llo",
                                           "\xF0\x9F\x98\x80 smile", "korvanex_startup"};

// Where the second string's length word lies in a built pool.
size_t SecondString(const std::string& s) {
  // The word at 16 is where the strings begin within the chunk. The offsets, from 20 on, count
  // from there, so the two have to be added.
  uint32_t start, offset;
  memcpy(&start, &s[16], 4);
  memcpy(&offset, &s[20 + 4], 4);
  return start + offset;
}

// The parameter is true for UTF-8 pools and false for UTF-16.
class StringPoolEncodingTest : public testing::TestWithParam<bool> {};

TEST_P(StringPoolEncodingTest, RoundTripsEveryStringAndReportsItsChunk) {
  const bool utf8 = GetParam();
  Aligned bytes(BuildStringPool(kStrings, utf8));
  ResStringPool pool;
  ASSERT_EQ(pool.setTo(bytes.data(), bytes.size()), kResNoError);
  EXPECT_EQ(pool.isUTF8(), utf8);
  EXPECT_EQ(pool.size(), kStrings.size());
  // The pool reads the caller's bytes in place, so they have to outlive it.
  EXPECT_EQ(pool.data(), bytes.data());
  EXPECT_EQ(pool.bytes(), bytes.size());
  for (size_t i = 0; i < kStrings.size(); ++i) {
    // string8ObjectAt gives UTF-8 for either encoding, while the two calls below answer only for
    // the encoding the pool is stored in.
    EXPECT_EQ(pool.string8ObjectAt(i), kStrings[i]) << i;
    EXPECT_EQ(pool.string8At(i).has_value(), utf8);
    EXPECT_EQ(pool.stringAt(i).has_value(), !utf8);
    EXPECT_EQ(pool.indexOfString(kStrings[i]), i);
  }
  EXPECT_FALSE(pool.string8ObjectAt(kStrings.size()));
  EXPECT_FALSE(pool.indexOfString("absent"));
}

INSTANTIATE_TEST_SUITE_P(Utf8AndUtf16, StringPoolEncodingTest, testing::Bool());

TEST(StringPoolTest, EveryTruncationIsRefused) {
  const std::string full = BuildStringPool(kStrings, true);
  for (size_t n = 0; n < full.size(); ++n) {
    // The header's size no longer fits: refused whatever the cut.
    Aligned bytes(full.substr(0, n));
    ResStringPool pool;
    EXPECT_EQ(pool.setTo(bytes.data(), bytes.size()), kResBadType) << n;
    // A failed setTo leaves an empty pool.
    EXPECT_EQ(pool.size(), 0u);
  }
}

TEST(StringPoolTest, DamagedFieldsAreRefused) {
  struct Case {
    const char* what;
    std::function<void(std::string&)> damage;
  };
  auto put32 = [](std::string& s, size_t at, uint32_t v) { memcpy(&s[at], &v, 4); };
  // Offset table and strings must not overlap: the table begins at 20, so strings cannot start
  // there. Offsets must be multiples of 4 and end up inside the strings.
  const std::vector<Case> cases = {
      {"count beyond the chunk", [&](std::string& s) { put32(s, 8, 0x40000000); }},
      {"strings start inside the offset table", [&](std::string& s) { put32(s, 16, 20); }},
      {"strings start beyond the chunk", [&](std::string& s) { put32(s, 16, 0x10000); }},
      {"offset beyond the strings", [&](std::string& s) { put32(s, 20 + 4, 0x1000); }},
      {"misaligned offset", [&](std::string& s) { put32(s, 20 + 4, 2); }},
      {"length beyond the chunk",
       [&](std::string& s) {
         put32(s, SecondString(s), 0x7FFFFFFF);
       }},
      {"missing terminator",
       [&](std::string& s) {
         // Skips the 4-byte length word and the 19 characters of the second string, landing on its
         // terminator. This holds for UTF-8, where each of these characters is one byte.
         s[SecondString(s) + 4 + kStrings[1].size()] = 'x';
       }},
      {"wrong chunk type", [&](std::string& s) { s[0] = 0x7; }},
  };
  for (const Case& c : cases) {
    std::string s = BuildStringPool(kStrings, true);
    c.damage(s);
    Aligned bytes(s);
    ResStringPool pool;
    EXPECT_EQ(pool.setTo(bytes.data(), bytes.size()), kResBadType) << c.what;
  }
}

TEST(StringPoolTest, MisalignedDataIsRefused) {
  const std::string s = BuildStringPool(kStrings, true);
  std::unique_ptr<uint64_t[]> words(new uint64_t[s.size() / 8 + 2]());
  // The array is aligned for 64-bit words, so 2 bytes further on is never a multiple of 4. Its two
  // extra words leave room for the shift.
  char* odd = reinterpret_cast<char*>(words.get()) + 2;
  memcpy(odd, s.data(), s.size());
  ResStringPool pool;
  EXPECT_EQ(pool.setTo(odd, s.size()), kResBadType);
}

}  // namespace
}  // namespace korvane
