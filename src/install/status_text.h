// The installer's status line texts, formatted the way the dialog wrappers format theirs.
#pragma once

#include <cstdarg>
#include <cstdio>

#include "install/installer.h"

namespace install {

// Formats with printf rules into 1024 bytes (a longer text is cut) and shows it.
[[gnu::format(printf, 2, 3)]] inline void SetStatusF(Host& host, const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  host.SetStatus(text);
}

}  // namespace install
