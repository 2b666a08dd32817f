// The download's figures as a pure function of bytes on disk, announced size and elapsed
// time, and the pace at which they are shown.
#include "patching/download_figures.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(DownloadFigures, TableOfCases) {
  struct Case {
    int32_t written, announced;
    uint32_t ms;
    const char* speed;
    const char* received;
    const char* total;
    int rest, pos, range;
  } cases[] = {
      {3250000, 4250000, 2500, "1.54 MB/s", "3.09 MB", "4.05 MB", 1, 3, 4},
      {300000, 1000000, 4200, "73.24 KB/s", "292.96 KB", "976.56 KB", 9, 292, 976},
      {700, 1000, 400, "700 Bytes/s", "700 Bytes", "1000 Bytes", 0, 700, 1000},
      {2048, 2048, 1000, "2.00 KB/s", "2.00 KB", "2.00 KB", 0, 2, 2},
      {1099776, 1099776, 999, "1.04 MB/s", "1.04 MB", "1.04 MB", 0, 1, 1},
      // Fewer bytes than seconds: the time left comes from the elapsed time.
      {20, 30, 30000, "0 Bytes/s", "20 Bytes", "30 Bytes", 15, 20, 30},
      {0, 30, 30000, "0 Bytes/s", "0 Bytes", "30 Bytes", 900, 0, 30},
      // The largest file, just begun after a very long question: no overflow.
      {1, INT32_MAX, 4000000000u, "0 Bytes/s", "1 Bytes", "2047.99 MB", INT32_MAX, 1, INT32_MAX},
      {INT32_MAX, INT32_MAX, 20000, "102.39 MB/s", "2047.99 MB", "2047.99 MB", 0, 2047, 2047},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.written << " of " << c.announced << " after " << c.ms << " ms");
    const patching::DownloadFigures f = patching::ComputeDownloadFigures(c.written, c.announced, c.ms);
    EXPECT_STREQ(f.speed, c.speed);
    EXPECT_STREQ(f.received, c.received);
    EXPECT_STREQ(f.total, c.total);
    EXPECT_EQ(f.restSeconds, c.rest);
    EXPECT_EQ(f.barPosition, c.pos);
    EXPECT_EQ(f.barRange, c.range);
  }
}

TEST(DownloadFigures, ShownAtMostOncePerIntervalButTheFirstAndLastChunk) {
  constexpr uint32_t kInterval = patching::kFigureIntervalMs;
  constexpr uint32_t kBeforeWrap = 0xFFFFFFF0u;
  struct Case {
    const char* what;
    bool shownBefore;
    uint32_t last, now;
    bool complete, shown;
  } cases[] = {
      {"first chunk of a file", false, 0, 5, false, true},
      {"1 ms short of the interval", true, 1000, 1000 + kInterval - 1, false, false},
      {"the interval after", true, 1000, 1000 + kInterval, false, true},
      {"the chunk that completes the file", true, 1000, 1001, true, true},
      {"across the wrap of the tick", true, kBeforeWrap, kBeforeWrap + kInterval, false, true},
      {"just after the wrap", true, kBeforeWrap, 0x10, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(patching::ShowFiguresNow(c.shownBefore, c.last, c.now, c.complete), c.shown) << c.what;
  }
}

}  // namespace
