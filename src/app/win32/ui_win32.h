// The Win32 user interface: the real dialog controls, message boxes and the notice
// dialog behind the core's user-interface seam.
//
// Threads: every call may come from any thread. Control changes are messages sent to the
// control's window, so a call from another thread returns only after the owning thread's
// message loop has handled it. The notice dialog runs modally on the calling thread.
#pragma once

#include <windows.h>

#include <atomic>
#include <mutex>

#include "ui/ui.h"

class Win32UserInterface final : public ui::UserInterface {
 public:
  // instance: the module whose resources hold the "NOTICEDLG" template.
  explicit Win32UserInterface(HINSTANCE instance);
  Win32UserInterface(const Win32UserInterface&) = delete;
  Win32UserInterface& operator=(const Win32UserInterface&) = delete;

  // The owner of MessageBoxF boxes and of the notice dialog (null: none). Set it before
  // the other threads start.
  void SetMainWindow(HWND window) { mainWindow_.store(window); }

  bool SetItemText(ui::WindowHandle dialog, int id, const char* text) override;
  bool SetProgressPos(ui::WindowHandle dialog, int id, int position) override;
  // Uses the 32-bit range message, so maxima above 65,535 reach the bar whole.
  bool SetProgressRange(ui::WindowHandle dialog, int id, int maximum) override;
  bool SetCaption(ui::WindowHandle window, const char* text) override;
  // MB_OK or MB_YESNO. For Yes/No only an explicit No answers No: a box that could not be
  // shown answers Yes, as the core treats everything but No alike.
  ui::Answer ShowMessageBox(ui::WindowHandle owner, const char* text, const char* caption,
                            ui::Buttons buttons) override;
  // DialogBoxParamA with "NOTICEDLG", owned by the main window; returns when it has ended.
  // Escape does nothing; OK calls NoticeDlgOk, then ends the dialog; the close request
  // ends the dialog, then calls NoticeDlgClose.
  void ShowNoticeDialog(ui::NoticeDialogHandler& handler) override;
  ui::WindowHandle MainWindow() override { return mainWindow_.load(); }

 private:
  int RangeHigh(HWND bar);
  void NoteRangeHigh(HWND bar, int high);

  HINSTANCE instance_;
  std::atomic<HWND> mainWindow_{nullptr};
  std::mutex rangeLock_;
  HWND rangeBar_ = nullptr;  // the bar whose top is known, and that top
  int rangeHigh_ = 0;
};

// The notice dialog's procedure; lParam of WM_INITDIALOG is the NoticeDialogHandler.
INT_PTR CALLBACK NoticeDlgProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
