// POSIX clock: CLOCK_MONOTONIC truncated to a 32-bit millisecond counter.
#include "port/clock.h"

#include <time.h>

namespace port {
namespace {

class PosixClock final : public Clock {
 public:
  uint32_t Now() override {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Multiplied in 64 bits and cut last, so the tick wraps cleanly: 4294968 s gives 704.
    return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000u + ts.tv_nsec / 1000000);
  }
  void Sleep(uint32_t ms) override {
    timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    // An interrupted nanosleep leaves the remaining time in ts, so each retry sleeps only the
    // rest.
    while (nanosleep(&ts, &ts) != 0) {
    }
  }
};

}  // namespace

Clock& SystemClock() {
  static PosixClock clock;
  return clock;
}

void RaiseTimerResolution() {}

}  // namespace port
