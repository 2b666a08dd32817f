// Wrappers of dialog controls through which the core changes what the player sees.
// They own nothing: the control belongs to its dialog, on the main thread. A change made
// on another thread waits until the main thread has handled it (the front end's duty).
#pragma once

#include <string>

#include "ui/ui.h"

// One control of a dialog. A new DlgItem is unbound (id 0, no window): every change then
// fails without a report.
//
// A wrapper remembers what it last set successfully and skips a change to the same value:
// each change waits for the main thread, and the download sets the same texts and bar
// values on nearly every chunk. Only the wrapper changes its control, so what it
// remembers is what the control shows. Used by one thread at a time.
class DlgItem {
 public:
  DlgItem() = default;

  // Stores the dialog and the control id; calls nothing. Forgets what was set before.
  void Bind(ui::WindowHandle dialog, int id) {
    dialog_ = dialog;
    id_ = id;
    textShown_ = false;
    ForgetValues();
  }

  // Sets the control's text; returns whether it was set (true when it already shows it).
  bool SetText(const char* text);

  // Formats with printf rules into 1024 bytes (a longer text is cut), then SetText.
  [[gnu::format(printf, 2, 3)]] bool SetTextF(const char* format, ...);

  int Id() const { return id_; }
  ui::WindowHandle Dialog() const { return dialog_; }

 protected:
  virtual void ForgetValues() {}

 private:
  int id_ = 0;
  ui::WindowHandle dialog_ = nullptr;
  bool textShown_ = false;
  std::string text_;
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

 protected:
  void ForgetValues() override { posShown_ = rangeShown_ = false; }

 private:
  bool posShown_ = false;
  bool rangeShown_ = false;
  int pos_ = 0;
  int range_ = 0;
};
