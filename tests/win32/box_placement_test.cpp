// Where a box goes under Wine: left alone unless a window wholly contains it, then moved
// the least distance out, inside the work area, never resized.
#include "app/win32/box_placement.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using winebox::Rect;

struct Case {
  const char* name;
  Rect box;
  std::vector<Rect> others;
  Rect expected;
};

TEST(BoxPlacementTest, MovesABoxOutOfTheWindowsThatContainIt) {
  const Rect work{0, 0, 1024, 738};
  const long m = 8;
  // A progress dialog like the client's (about 430 x 145 on screen), centred, and a box
  // centred over it.
  const Rect dialog{297, 296, 727, 441};
  const Case cases[] = {
      {"no other window", {362, 330, 661, 437}, {}, {362, 330, 661, 437}},
      {"sticks out already (partial overlap)", {362, 330, 661, 437}, {{0, 0, 500, 400}}, {362, 330, 661, 437}},
      {"box contains the other window", {362, 330, 661, 437}, {{400, 360, 550, 410}}, {362, 330, 661, 437}},
      {"inside dialog: nearest edge is the top", {362, 310, 661, 417}, {dialog}, {362, 296 - m, 661, 403 - m}},
      {"inside dialog: nearest edge is the bottom", {362, 330, 661, 437}, {dialog}, {362, 334 + m, 661, 441 + m}},
      {"inside dialog: nearest edge is the left", {300, 300, 400, 437}, {dialog}, {297 - m, 300, 397 - m, 437}},
      {"equal rectangles count as inside", dialog, {dialog}, {297, 296 - m, 727, 441 - m}},
      {"top would leave the work area: bottom instead",
       {100, 5, 300, 60},
       {{0, 0, 1024, 100}},
       {100, 100 + m - 55, 300, 100 + m}},
      {"moving out of one lands inside another: next best",
       {400, 210, 600, 300},
       {{300, 200, 700, 400}, {0, 0, 1024, 290}},
       {400, 400 + m - 90, 600, 400 + m}},
      {"nested windows: out of both",
       {420, 320, 600, 420},
       {{400, 300, 620, 440}, {300, 250, 700, 500}},
       {420, 250 - m, 600, 350 - m}},
      {"window covers the whole work area: unchanged",
       {362, 330, 661, 437},
       {{-4, -4, 1028, 742}},
       {362, 330, 661, 437}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rect got = winebox::PlaceNotInside(c.box, c.others.data(), c.others.size(), work, m);
    EXPECT_EQ(got, c.expected) << got.left << "," << got.top << "-" << got.right << "," << got.bottom;
  }
}

}  // namespace
