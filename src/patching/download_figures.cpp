#include "patching/download_figures.h"

#include <algorithm>
#include <climits>
#include <cstdio>

#include "ui/size_text.h"

namespace patching {
namespace {

// "%d.%.2d MB/s" from the megabytes and kilobytes per second, else "%d.%.2d KB/s" from
// the kilobytes and bytes per second, else "%d Bytes/s": the sizes' form, per second.
void FormatSpeed(char* out, size_t size, int mps, int kps, int bps) {
  if (mps != 0) {
    std::snprintf(out, size, "%d.%.2d MB/s", mps, (kps * 100 / 1024) % 100);
  } else if (kps != 0) {
    std::snprintf(out, size, "%d.%.2d KB/s", kps, (bps * 100 / 1024) % 100);
  } else {
    std::snprintf(out, size, "%d Bytes/s", bps);
  }
}

}  // namespace

DownloadFigures ComputeDownloadFigures(int32_t written, int32_t announced, uint32_t elapsedMs) {
  DownloadFigures f{};
  const int D = written;
  const uint32_t seconds = elapsedMs / 1000u;
  const int S = seconds == 0 ? 1 : static_cast<int>(std::min<uint32_t>(seconds, INT_MAX));
  const int Bps = D / S;
  const int Dk = D / 1024;
  const int Kps = Dk / S;
  const int Dm = Dk / 1024;
  const int Mps = Dm / S;
  // The total is the announced size: on disk, still in the file ring, and still expected.
  // Leaving out what waits in the ring would show a full bar and a shrinking total while
  // much of a fast download is not yet written.
  const int T = announced;
  const int Tk = T / 1024;
  const int Tm = Tk / 1024;

  FormatSpeed(f.speed, sizeof f.speed, Mps, Kps, Bps);
  ui::FormatSize(f.received, sizeof f.received, static_cast<uint64_t>(std::max(D, 0)));
  ui::FormatSize(f.total, sizeof f.total, static_cast<uint64_t>(std::max(T, 0)));

  if (Mps != 0) {
    f.restSeconds = (Tm - Dm) / Mps;
    f.barPosition = Dm;
    f.barRange = Tm;
  } else if (Kps != 0) {
    f.restSeconds = (Tk - Dk) / Kps;
    f.barPosition = Dk;
    f.barRange = Tk;
  } else {
    // Fewer bytes than seconds (a question stayed open for long): estimate from the
    // elapsed time instead of dividing by a speed of zero.
    f.restSeconds =
        Bps != 0 ? (T - D) / Bps
                 : static_cast<int>(std::min<long long>(INT_MAX, static_cast<long long>(T - D) * S / std::max(D, 1)));
    f.barPosition = D;
    f.barRange = T;
  }
  return f;
}

bool ShowFiguresNow(bool shownBefore, uint32_t lastShownMs, uint32_t nowMs, bool complete) {
  if (!shownBefore || complete) return true;
  return static_cast<uint32_t>(nowMs - lastShownMs) >= kFigureIntervalMs;
}

}  // namespace patching
