// Wrappers of dialog controls through which the core changes what the player sees.
// They own nothing: the control belongs to its dialog, on the main thread. A change made
// on another thread waits until the main thread has handled it (the front end's duty).
#pragma once

#include "app/ui.h"

// One control of a dialog. A new DlgItem is unbound (id 0, no window): every change then
// fails without a report.
class DlgItem {
 public:
  DlgItem() = default;

  // Stores the dialog and the control id; calls nothing.
  void Bind(ui::WindowHandle dialog, int id) {
    dialog_ = dialog;
    id_ = id;
  }

  // Sets the control's text; returns whether it was set.
  bool SetText(const char* text);

  // Formats with printf rules into 1024 bytes (a longer text is cut), then SetText.
  bool SetTextF(const char* format, ...);

  int Id() const { return id_; }
  ui::WindowHandle Dialog() const { return dialog_; }

 private:
  int id_ = 0;
  ui::WindowHandle dialog_ = nullptr;
};

// A progress bar control.
class ProgressItem : public DlgItem {
 public:
  void SetPos(int position);
  // Range 0 .. maximum; the whole 32-bit maximum reaches the bar.
  void SetRange(int maximum);
  // Above a maximum of 1,000,000 both values are divided by 1000 (toward zero);
  // the position is set before the range.
  void SetProgress(int position, int maximum);
  // Position 1 of range 0 .. 1.
  void SetFull();
};
