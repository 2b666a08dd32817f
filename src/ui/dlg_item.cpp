/*
 * Sends changes of a dialog control to the current user interface and skips those already shown. A
 * failed call clears the matching "shown" flag, so the next call with the same value tries again.
 */
#include "ui/dlg_item.h"

#include <cstdarg>
#include <cstdio>

bool DlgItem::SetText(const char* text) {
  if (dialog_ == nullptr) return false;
  if (textShown_ && text_ == text) return true;
  textShown_ = ui::Current().SetItemText(dialog_, id_, text);
  // Remembered only after success, as a text the control never showed must not be skipped later.
  if (textShown_) text_ = text;
  return textShown_;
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
  if (Dialog() == nullptr || (posShown_ && pos_ == position)) return;
  posShown_ = ui::Current().SetProgressPos(Dialog(), Id(), position);
  pos_ = position;
}

void ProgressItem::SetRange(int maximum) {
  if (Dialog() == nullptr || (rangeShown_ && range_ == maximum)) return;
  rangeShown_ = ui::Current().SetProgressRange(Dialog(), Id(), maximum);
  range_ = maximum;
}

void ProgressItem::SetProgress(int position, int maximum) {
  // 1,500,000 of 3,000,000 becomes 1500 of 3000; a maximum of exactly 1,000,000 stays unscaled.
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
