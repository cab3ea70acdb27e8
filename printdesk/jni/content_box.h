// The box that a page's visible objects cover, in the space of the page
// size the bridge reports: origin at the lower-left corner of the page as
// displayed (page box moved to the origin, the page's rotation applied).
#pragma once

namespace korvane::printdesk {

struct PageFrame {
  // The page's box as PDFium keeps it, unrotated, in default user space.
  float left = 0, bottom = 0, right = 0, top = 0;
  int rotation = 0;  // quarter turns clockwise, 0 to 3
  // The size reported for the page (swapped for quarter and three-quarter
  // turns); objects are clipped to it.
  float width = 0, height = 0;
};

struct ContentBox {
  float minX, minY, maxX, maxY;
};

class ContentBoxBuilder {
 public:
  // Starts inverted: a page on which no object counts reports
  // minX = width, minY = height, maxX = maxY = 0.
  explicit ContentBoxBuilder(const PageFrame& frame)
      : frame_(frame), box_{frame.width, frame.height, 0, 0} {}

  // Adds one object's bounds, given in the unrotated page space in which
  // PDFium reports them. Only the part inside the page counts.
  void add(float left, float bottom, float right, float top);

  const ContentBox& box() const { return box_; }

 private:
  PageFrame frame_;
  ContentBox box_;
};

}  // namespace korvane::printdesk
