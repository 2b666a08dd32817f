// The one form of a byte count the player reads: in the progress dialog's figures and in
// the boxes that say the disk is full.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ui {

// "%d.%.2d MB" from the megabytes and the kilobytes past them, else "%d.%.2d KB" from the
// kilobytes and the bytes past them, else "%d Bytes" ("1.50 MB", "12.00 KB", "900 Bytes"):
// binary units, the fraction cut, never rounded, always two digits.
struct SizeText {
  explicit SizeText(uint64_t bytes);
  char text[32];
};

// The same into out (size bytes, cut when shorter).
void FormatSize(char* out, size_t size, uint64_t bytes);

}  // namespace ui
