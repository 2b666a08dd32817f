// Where to put a message box so that Wine paints it: the geometry part, free of Win32.
//
// Wine 8 (Debian 12, winex11) shows a top-level window as a black rectangle while its
// rectangle lies wholly inside the rectangle of another visible top-level window of the
// same process; a window that sticks out of it by one pixel or more paints normally.
// PlaceNotInside moves a box just out of such a window, as little as it can.
#pragma once

#include <cstddef>

namespace winebox {

struct Rect {
  long left, top, right, bottom;
  bool operator==(const Rect&) const = default;
};

// True when inner lies wholly inside outer (edges may touch).
bool Contains(const Rect& outer, const Rect& inner);

// box moved (never resized) so that no rectangle of others contains it, staying inside
// work. Candidates: for each other rectangle that contains box, box moved up, down, left
// or right until it sticks out of that rectangle by margin pixels; the one that moves
// least wins (ties in that order), if it fits in work and lies inside no other rectangle.
// Returns box itself when no rectangle contains it, or when no candidate fits.
Rect PlaceNotInside(const Rect& box, const Rect* others, std::size_t count, const Rect& work, long margin);

}  // namespace winebox
