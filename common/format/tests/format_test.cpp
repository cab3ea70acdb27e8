/*
 * Checks the formatter through its public entry points with a table of results and expected texts,
 * covering padding, hex, escapes, float digits, malformed specs and argument count mismatches.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "korvane-format/format.h"

using korvane::fmt::format;

struct Point { int x, y; };
// Must sit in Point's own namespace, here the global one, so that argument-dependent lookup finds
// it from AppendOne.
void korvane_format_value(std::string& out, const Point& p) {
  korvane::fmt::format_to(out, "({}, {})", p.x, p.y);
}

TEST(FormatTest, Table) {
  // Every format call runs while the table is built, before the first comparison.
  const struct { std::string got, want; } cases[] = {
      {format("a {} b {}", 1, "two"), "a 1 b two"},
      {format("{}", -5), "-5"},
      {format("{}", uint64_t{18446744073709551615ull}), "18446744073709551615"},
      {format("{:016x}", 0xabcULL), "0000000000000abc"},
      {format("{:X}", 255), "FF"},
      {format("{:x}", -1), "ffffffffffffffff"},
      {format("{:5}|{:05}", 42, -42), "   42|-0042"},
      {format("{:4}|", "ab"), "ab  |"},
      {format("{{}} {}", true), "{} true"},
      {format("{:?}", "a\"b\n"), "\"a\\\"b\\n\""},
      {format("{}", 1.0f), "1"},
      {format("{}", 0.1f), "0.1"},
      {format("{}", 0.1), "0.1"},
      {format("{}", 1e-7f), "0.0000001"},
      {format("{}", std::nanf("")), "NaN"},
      {format("{}", -std::numeric_limits<double>::infinity()), "-inf"},
      {format("{} {}", 1), "1 {}"},
      {format("{}", 1, 2), "1"},
      {format("{}", Point{3, 4}), "(3, 4)"},
      {format("{}", 'c'), "c"},
      {format("x{bad}y", 1), "x{bad}y"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}
