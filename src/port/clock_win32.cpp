// Windows clock: the multimedia timer's tick and Sleep.
#include "port/clock.h"

#include <windows.h>
#include <mmsystem.h>

namespace port {
namespace {

class Win32Clock final : public Clock {
 public:
  uint32_t Now() override { return timeGetTime(); }
  void Sleep(uint32_t ms) override { ::Sleep(ms); }
};

}  // namespace

Clock& SystemClock() {
  static Win32Clock clock;
  return clock;
}

void RaiseTimerResolution() {
  // Without this a Sleep(1) lasts a whole scheduler tick (about 15.6 ms) on Windows.
  // The resolution is given back by the system when the process ends.
  timeBeginPeriod(1);
}

}  // namespace port
