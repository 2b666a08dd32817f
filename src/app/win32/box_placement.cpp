// Where a message box goes so that Wine paints it: the geometry.
#include "app/win32/box_placement.h"

#include <cstdlib>

namespace winebox {

// Finds the shortest move along one axis that frees a rectangle from those containing it. It keeps
// no state: one inclusive containment test decides whether a move is needed, whether a candidate
// stays in the work area and whether it landed inside another rectangle.
bool Contains(const Rect& outer, const Rect& inner) {
  return inner.left >= outer.left && inner.top >= outer.top && inner.right <= outer.right &&
         inner.bottom <= outer.bottom;
}

namespace {

Rect Moved(const Rect& r, long dx, long dy) { return {r.left + dx, r.top + dy, r.right + dx, r.bottom + dy}; }

bool InsideAny(const Rect& box, const Rect* others, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i)
    if (Contains(others[i], box)) return true;
  return false;
}

}  // namespace

Rect PlaceNotInside(const Rect& box, const Rect* others, std::size_t count, const Rect& work, long margin) {
  if (!InsideAny(box, others, count)) return box;
  Rect best = box;
  long bestDistance = -1;
  for (std::size_t i = 0; i < count; ++i) {
    const Rect& c = others[i];
    if (!Contains(c, box)) continue;
    // With box 10,10,30,30 inside 0,0,100,100 and margin 1, the shifts are -11 up, 71 down, -11
    // left and 71 right.
    const long shifts[4][2] = {{0, c.top - margin - box.top},
                               {0, c.bottom + margin - box.bottom},
                               {c.left - margin - box.left, 0},
                               {c.right + margin - box.right, 0}};
    for (const auto& s : shifts) {
      Rect candidate = Moved(box, s[0], s[1]);
      long distance = std::labs(s[0]) + std::labs(s[1]);
      // A bestDistance of -1 means nothing is accepted yet; the strict comparison keeps the
      // earlier of equal moves.
      if (bestDistance >= 0 && distance >= bestDistance) continue;
      if (!Contains(work, candidate) || InsideAny(candidate, others, count)) continue;
      best = candidate;
      bestDistance = distance;
    }
  }
  return best;
}

}  // namespace winebox
