/*
 * Passes changes of a dialog control on to the front end that ui::Current() returns at the time of
 * the call; an item not yet bound to a dialog drops them before any front end is asked.
 */
#include "app/dlg_item.h"

#include <cstdarg>
#include <cstdio>

bool DlgItem::SetText(const char* text) {
  if (dialog_ == nullptr) return false;
  return ui::Current().SetItemText(dialog_, id_, text);
}

bool DlgItem::SetTextF(const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return SetText(text);
}

void ProgressItem::SetPos(int position) {
  if (Dialog() == nullptr) return;
  ui::Current().SetProgressPos(Dialog(), Id(), position);
}

void ProgressItem::SetRange(int maximum) {
  if (Dialog() == nullptr) return;
  ui::Current().SetProgressRange(Dialog(), Id(), maximum);
}

void ProgressItem::SetProgress(int position, int maximum) {
  // 1,250,999 of 2,500,000 becomes 1250 of 2500; a maximum of exactly 1,000,000 passes unchanged.
  if (maximum > 1000000) {
    position /= 1000;
    maximum /= 1000;
  }
  SetPos(position);
  SetRange(maximum);
}

void ProgressItem::SetFull() {
  SetPos(1);
  SetRange(1);
}
