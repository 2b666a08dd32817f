// A disk that is full after a number of bytes, for tests of failing writes: while the
// object lives, no file of the process grows beyond the limit (RLIMIT_FSIZE; such writes
// fail with EFBIG instead of raising SIGXFSZ). Where there is no such limit (Windows)
// Active() is false and nothing changes.
#pragma once

#include <cstdint>

#ifndef _WIN32
#include <signal.h>
#include <sys/resource.h>
#endif

class FileSizeLimit {
 public:
  explicit FileSizeLimit(uint64_t bytes) {
#ifndef _WIN32
    if (getrlimit(RLIMIT_FSIZE, &saved_) != 0) return;
    rlimit limit = saved_;
    limit.rlim_cur = static_cast<rlim_t>(bytes);
    if (saved_.rlim_max != RLIM_INFINITY && limit.rlim_cur > saved_.rlim_max) limit.rlim_cur = saved_.rlim_max;
    savedSignal_ = signal(SIGXFSZ, SIG_IGN);
    active_ = setrlimit(RLIMIT_FSIZE, &limit) == 0;
#else
    (void)bytes;
#endif
  }
  ~FileSizeLimit() {
#ifndef _WIN32
    if (!active_) return;
    setrlimit(RLIMIT_FSIZE, &saved_);
    signal(SIGXFSZ, savedSignal_);
#endif
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

  bool Active() const { return active_; }

 private:
  bool active_ = false;
#ifndef _WIN32
  rlimit saved_{};
  void (*savedSignal_)(int) = SIG_DFL;
#endif
};
