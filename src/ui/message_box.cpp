/*
 * Hands both kinds of box to the current user interface: MessageBoxF formats its text and drops
 * the answer, ShowBox takes finished text and returns the answer.
 */
#include "ui/message_box.h"

#include <cstdarg>
#include <cstdio>

void MessageBoxF(const char* caption, const char* format, ...) {
  char text[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  ui::UserInterface& ui = ui::Current();
  ui.ShowMessageBox(ui.MainWindow(), text, caption, ui::Buttons::Ok);
}

ui::Answer ShowBox(const char* text, const char* caption, ui::Buttons buttons) {
  return ui::Current().ShowMessageBox(nullptr, text, caption, buttons);
}
