// The byte counts a player reads: the download's figures and both disk-full boxes.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "ui/size_text.h"

namespace {

TEST(SizeText, BinaryUnitsWithTwoDigitsCutNotRounded) {
  struct {
    uint64_t bytes;
    const char* text;
  } cases[] = {
      {0, "0 Bytes"},
      {900, "900 Bytes"},
      {1023, "1023 Bytes"},
      {1024, "1.00 KB"},
      {1034, "1.00 KB"},  // 10 bytes past are 0.98 of a hundredth: cut
      {1536, "1.50 KB"},
      {(uint64_t{1} << 20) - 1, "1023.99 KB"},  // never rounded up into the next unit
      {uint64_t{1} << 20, "1.00 MB"},
      {1099776, "1.04 MB"},  // a fraction below 10 keeps its leading 0
      {1572864, "1.50 MB"},
      {3250000, "3.09 MB"},
      {2147483647, "2047.99 MB"},
      {uint64_t{5} << 30, "5120.00 MB"},  // no unit above MB
      {UINT64_MAX, "17592186044415.99 MB"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(std::string(ui::SizeText(c.bytes).text), c.text) << c.bytes;
  }
}

TEST(SizeText, CutToTheBufferGiven) {
  char out[6];
  ui::FormatSize(out, sizeof out, 1572864);
  EXPECT_EQ(std::string(out), "1.50 ");
}

}  // namespace
