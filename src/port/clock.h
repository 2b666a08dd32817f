// The millisecond tick and the short sleep the client is timed by.
// The core never reads the clock itself: it is handed a Clock, so tests can step time.
#pragma once

#include <cstdint>

namespace port {

class Clock {
 public:
  virtual ~Clock() = default;
  // Milliseconds since an arbitrary origin; wraps around like a 32-bit counter.
  virtual uint32_t Now() = 0;
  // Pauses the calling thread for about ms milliseconds (1 ms really is about 1 ms).
  virtual void Sleep(uint32_t ms) = 0;
};

// The real clock (timeGetTime and Sleep on Windows, the monotonic clock on POSIX).
// Safe for concurrent use by multiple threads.
Clock& SystemClock();

// Raises the system timer resolution to 1 ms for the life of the process, where the
// platform needs it for Sleep(1) to last 1 ms (Windows). Call once at start-up.
void RaiseTimerResolution();

}  // namespace port
