/*
 * Picks the largest binary unit with a non-zero whole part and formats it with integer arithmetic
 * alone.
 */
#include "ui/size_text.h"

#include <cstdio>

namespace ui {

void FormatSize(char* out, size_t size, uint64_t bytes) {
  const unsigned long long count = bytes;
  const unsigned long long kilobytes = count >> 10;
  const unsigned long long megabytes = kilobytes >> 10;
  // The fraction comes from the next smaller unit: (value * 100 / 1024) mod 100.
  if (megabytes != 0) {
    // 1,572,864 bytes are 1536 KB, so 1 MB and 512 KB over: 512 * 100 / 1024 = 50 gives "1.50 MB".
    std::snprintf(out, size, "%llu.%.2llu MB", megabytes, (kilobytes & 1023) * 100 / 1024);
  } else if (kilobytes != 0) {
    std::snprintf(out, size, "%llu.%.2llu KB", kilobytes, (count & 1023) * 100 / 1024);
  } else {
    std::snprintf(out, size, "%llu Bytes", count);
  }
}

SizeText::SizeText(uint64_t bytes) : text{} { FormatSize(text, sizeof text, bytes); }

}  // namespace ui
