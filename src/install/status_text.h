// The installer's status line texts, formatted the way the dialog wrappers format theirs,
// and paced the way the download's figures are; and the texts of its failures.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>

#include "install/installer.h"
#include "port/clock.h"

namespace install {

// The status line of a dialog changes at most this often while records are unpacked (the
// download's figures use the same interval): showing a text waits for the main thread,
// and under Wine that wait is a cross-thread window message, far longer than writing a
// small file.
inline constexpr uint32_t kStatusIntervalMs = 500;

// Formats with printf rules into 1024 bytes (a longer text is cut) and shows it.
[[gnu::format(printf, 2, 3)]] inline void SetStatusF(Host& host, const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  host.SetStatus(text);
}

// Formats the text of a failure with printf rules into 256 bytes (a longer text is cut, as
// the client's message boxes always cut theirs) and reports it to the host.
[[gnu::format(printf, 4, 5)]] inline void ShowFailureF(Host& host, bool ofMainWindow, const char* caption,
                                                       const char* format, ...) {
  char text[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  host.ShowFailure(Failure{caption, text, ofMainWindow});
}

// The status line of a run of records: the first text is shown at once, a later one only
// once the host's StatusIntervalMs passed since the last shown, and Flush shows the last
// text if it was held back, so the line always ends on the last record.
class PacedStatus {
 public:
  explicit PacedStatus(Host& host, port::Clock& clock = port::SystemClock())
      : host_(host), clock_(clock), intervalMs_(host.StatusIntervalMs()) {}

  [[gnu::format(printf, 2, 3)]] void SetF(const char* format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    const uint32_t now = clock_.Now();
    if (shown_ && now - shownAt_ < intervalMs_) {
      held_ = text;
      return;
    }
    shown_ = true;
    shownAt_ = now;
    held_.clear();
    host_.SetStatus(text);
  }

  void Flush() {
    if (held_.empty()) return;
    host_.SetStatus(held_.c_str());
    held_.clear();
  }

 private:
  Host& host_;
  port::Clock& clock_;
  const uint32_t intervalMs_;
  bool shown_ = false;
  uint32_t shownAt_ = 0;
  std::string held_;  // the last text not shown yet
};

}  // namespace install
