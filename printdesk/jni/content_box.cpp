#include "content_box.h"

#include <algorithm>

namespace korvane::printdesk {

void ContentBoxBuilder::add(float left, float bottom, float right, float top) {
  // Relative to the box's lower-left corner; exact for a box at the origin,
  // so ordinary pages get exactly PDFium's numbers.
  const float u0 = left - frame_.left, u1 = right - frame_.left;
  const float v0 = bottom - frame_.bottom, v1 = top - frame_.bottom;
  const float boxWidth = frame_.right - frame_.left;
  const float boxHeight = frame_.top - frame_.bottom;
  float x0 = u0, y0 = v0, x1 = u1, y1 = v1;
  switch (frame_.rotation) {
    case 1:  // a quarter turn clockwise: (u, v) -> (v, boxWidth - u)
      x0 = v0, x1 = v1, y0 = boxWidth - u1, y1 = boxWidth - u0;
      break;
    case 2:  // half turn: (u, v) -> (boxWidth - u, boxHeight - v)
      x0 = boxWidth - u1, x1 = boxWidth - u0, y0 = boxHeight - v1, y1 = boxHeight - v0;
      break;
    case 3:  // three quarters clockwise: (u, v) -> (boxHeight - v, u)
      x0 = boxHeight - v1, x1 = boxHeight - v0, y0 = u0, y1 = u1;
      break;
    default:
      break;
  }
  const float loX = std::max(0.0f, x0), loY = std::max(0.0f, y0);
  const float hiX = std::min(frame_.width, x1), hiY = std::min(frame_.height, y1);
  if (!(hiX > loX && hiY > loY)) return;
  box_.minX = std::min(box_.minX, loX);
  box_.minY = std::min(box_.minY, loY);
  box_.maxX = std::max(box_.maxX, hiX);
  box_.maxY = std::max(box_.maxY, hiY);
}

}  // namespace korvane::printdesk
