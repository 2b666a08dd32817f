// The figures the progress dialog shows while a file downloads, computed from three
// numbers alone (bytes on disk, announced size, elapsed time), and the pace at which the
// chunk writer shows them. No file, clock or control is touched here.
#pragma once

#include <cstdint>

namespace patching {

struct DownloadFigures {
  char speed[32];     // "1.54 MB/s", "73.24 KB/s", "700 Bytes/s"
  char received[32];  // bytes on disk: "3.09 MB", "292.96 KB", "700 Bytes"
  char total[32];     // the announced size, in the same form
  int restSeconds;    // estimated time still needed
  int barPosition;    // the bar's position and range, in the unit of the speed (MB, KB or bytes)
  int barRange;
};

// written: the file's size on disk after the chunk (resumed bytes included); announced:
// the size the server announced; elapsedMs: time since the file's header was handled.
// The speed counts whole seconds, and at least one.
DownloadFigures ComputeDownloadFigures(int32_t written, int32_t announced, uint32_t elapsedMs);

// Each change of a control waits for the main thread, which costs far more under Wine
// than the change is worth (a refresh of the four figures, 3 to 5 ms of the patch
// thread's time, 10 ms and more when the host is busy): the download's figures are shown
// at most every 500 ms, as often as a person reads a changing number. The first chunk of
// a file and the one that completes it are always shown.
constexpr uint32_t kFigureIntervalMs = 500;

// Whether a chunk's figures are shown. shownBefore: figures of this file were shown at
// lastShownMs; nowMs the current time (32-bit ticks, may wrap); complete: the chunk
// brought the file to its announced size.
bool ShowFiguresNow(bool shownBefore, uint32_t lastShownMs, uint32_t nowMs, bool complete);

}  // namespace patching
