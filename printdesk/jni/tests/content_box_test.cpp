/*
 * Checks how ContentBoxBuilder gathers object bounds into one box. A builder takes a page frame,
 * then bounds in unrotated page space, and its box is measured from the lower-left corner of the
 * page as turned. Bounds are shifted by the frame's origin, rotated and cut to the page; an object
 * with no area left inside changes nothing.
 */
#include "content_box.h"

#include <gtest/gtest.h>

namespace korvane::printdesk {
namespace {

struct Case {
  const char* name;
  // Width and height come last and are those of the turned page, so odd turns swap 200 x 300 to
  // 300 x 200.
  PageFrame frame;
  float object[4];  // left, bottom, right, top in unrotated page space
  // For the quarter turn, the object lies at x 10..50, y 20..40 from the corner; the new x is the
  // old y, and the new y is 200 minus the old x, 150..190.
  ContentBox expected;
};

// Boxes of a 40 x 20 object at (60, 70) on a 200 x 300 box at (50, 50),
// under each rotation, and the plain cases that must not change.
const Case kCases[] = {
    {"origin, upright", {0, 0, 612, 792, 0, 612, 792}, {100, 500, 300, 600}, {100, 500, 300, 600}},
    {"origin, past the right edge", {0, 0, 612, 792, 0, 612, 792}, {600, 10, 700, 20},
     {600, 10, 612, 20}},
    {"offset, upright", {50, 50, 250, 350, 0, 200, 300}, {60, 70, 100, 90}, {10, 20, 50, 40}},
    {"offset, quarter turn", {50, 50, 250, 350, 1, 300, 200}, {60, 70, 100, 90},
     {20, 150, 40, 190}},
    {"offset, half turn", {50, 50, 250, 350, 2, 200, 300}, {60, 70, 100, 90},
     {150, 260, 190, 280}},
    {"offset, three quarters", {50, 50, 250, 350, 3, 300, 200}, {60, 70, 100, 90},
     {260, 10, 280, 50}},
    {"offset, below the box", {50, 50, 250, 350, 0, 200, 300}, {60, 0, 100, 40},
     {200, 300, 0, 0}},
};

TEST(ContentBoxTest, RotationsAndOffsets) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ContentBoxBuilder builder(c.frame);
    builder.add(c.object[0], c.object[1], c.object[2], c.object[3]);
    EXPECT_EQ(builder.box().minX, c.expected.minX);
    EXPECT_EQ(builder.box().minY, c.expected.minY);
    EXPECT_EQ(builder.box().maxX, c.expected.maxX);
    EXPECT_EQ(builder.box().maxY, c.expected.maxY);
  }
}

// The minimums start at the page size and the maximums at 0, so the first object that counts
// replaces all four.
TEST(ContentBoxTest, EmptyPageIsInverted) {
  ContentBoxBuilder builder({0, 0, 300, 400, 0, 300, 400});
  EXPECT_EQ(builder.box().minX, 300);
  EXPECT_EQ(builder.box().minY, 400);
  EXPECT_EQ(builder.box().maxX, 0);
  EXPECT_EQ(builder.box().maxY, 0);
}

TEST(ContentBoxTest, ZeroAreaAndTouchingObjectsDoNotCount) {
  ContentBoxBuilder builder({0, 0, 100, 100, 0, 100, 100});
  builder.add(10, 10, 10, 50);    // no width
  builder.add(100, 10, 120, 50);  // touches the right edge from outside
  EXPECT_EQ(builder.box().maxX, 0);
  // Cut at 0 on the left and bottom; a maxX of 100 would mean the touching object had counted.
  builder.add(-10, -10, 20, 30);
  EXPECT_EQ(builder.box().minX, 0);
  EXPECT_EQ(builder.box().minY, 0);
  EXPECT_EQ(builder.box().maxX, 20);
  EXPECT_EQ(builder.box().maxY, 30);
}

}  // namespace
}  // namespace korvane::printdesk
