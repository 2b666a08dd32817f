// Message boxes of the core.
#pragma once

#include "ui/ui.h"

// Formats with printf rules into 256 bytes (a longer text is cut) and shows it in an OK
// box owned by the main window (none while there is none).
[[gnu::format(printf, 2, 3)]] void MessageBoxF(const char* caption, const char* format, ...);

// A box without owner window, as the patch run shows its questions and failures.
ui::Answer ShowBox(const char* text, const char* caption, ui::Buttons buttons);
