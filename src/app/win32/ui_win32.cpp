// Win32 implementation of the user-interface seam.
#include "app/win32/ui_win32.h"

#include <commctrl.h>

#include "app/win32/wine_message_box.h"
#include "ui/control_ids.h"

namespace {

HWND AsWindow(ui::WindowHandle handle) { return static_cast<HWND>(handle); }

}  // namespace

Win32UserInterface::Win32UserInterface(HINSTANCE instance) : instance_(instance) {}

bool Win32UserInterface::SetItemText(ui::WindowHandle dialog, int id, const char* text) {
  return SetDlgItemTextA(AsWindow(dialog), id, text) != FALSE;
}

bool Win32UserInterface::SetProgressPos(ui::WindowHandle dialog, int id, int position) {
  // PBM_SETPOS answers the previous position, which says nothing about success.
  HWND bar = GetDlgItem(AsWindow(dialog), id);
  if (bar == nullptr) return false;
  // The bar clamps a position to its current range, and the core sets the position just
  // before the range: on a bar still at 0 .. 100, 500 of 1,000,000 would stay at 100.
  // Widening the range first lets the position survive until the range follows.
  if (position > RangeHigh(bar)) {
    SendMessageA(bar, PBM_SETRANGE32, 0, static_cast<LPARAM>(position));
    NoteRangeHigh(bar, position);
  }
  SendMessageA(bar, PBM_SETPOS, static_cast<WPARAM>(position), 0);
  return true;
}

bool Win32UserInterface::SetProgressRange(ui::WindowHandle dialog, int id, int maximum) {
  HWND bar = GetDlgItem(AsWindow(dialog), id);
  if (bar == nullptr) return false;
  // PBM_SETRANGE packs both ends into 16 bits each; the scaled maxima go up to 2,147,483.
  SendMessageA(bar, PBM_SETRANGE32, 0, static_cast<LPARAM>(maximum));
  NoteRangeHigh(bar, maximum);
  return true;
}

// The range of a bar changes only through this class, so once asked its top is known:
// each question is a message the main thread must answer, a wait of milliseconds under
// Wine.
int Win32UserInterface::RangeHigh(HWND bar) {
  {
    std::lock_guard<std::mutex> guard(rangeLock_);
    if (rangeBar_ == bar) return rangeHigh_;
  }
  const int high = static_cast<int>(SendMessageA(bar, PBM_GETRANGE, FALSE, 0));
  NoteRangeHigh(bar, high);
  return high;
}

void Win32UserInterface::NoteRangeHigh(HWND bar, int high) {
  std::lock_guard<std::mutex> guard(rangeLock_);
  rangeBar_ = bar;
  rangeHigh_ = high;
}

bool Win32UserInterface::SetCaption(ui::WindowHandle window, const char* text) {
  return SetWindowTextA(AsWindow(window), text) != FALSE;
}

ui::Answer Win32UserInterface::ShowMessageBox(ui::WindowHandle owner, const char* text, const char* caption,
                                              ui::Buttons buttons) {
  // MessageBoxA itself on Windows; under Wine placed where Wine paints it.
  if (buttons == ui::Buttons::Ok) {
    ShowMessageBoxWineSafe(AsWindow(owner), text, caption, MB_OK);
    return ui::Answer::Ok;
  }
  return ShowMessageBoxWineSafe(AsWindow(owner), text, caption, MB_YESNO) == IDNO ? ui::Answer::No : ui::Answer::Yes;
}

void Win32UserInterface::ShowNoticeDialog(ui::NoticeDialogHandler& handler) {
  DialogBoxParamA(instance_, NOTICE_DIALOG_NAME, mainWindow_.load(), NoticeDlgProc, reinterpret_cast<LPARAM>(&handler));
}

INT_PTR CALLBACK NoticeDlgProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
  auto* handler = reinterpret_cast<ui::NoticeDialogHandler*>(GetWindowLongPtrA(dialog, DWLP_USER));
  switch (message) {
    case WM_INITDIALOG:
      SetWindowLongPtrA(dialog, DWLP_USER, lParam);
      reinterpret_cast<ui::NoticeDialogHandler*>(lParam)->NoticeDlgInit(dialog);
      return 0;  // no initial focus from the dialog manager
    case WM_CLOSE:
      EndDialog(dialog, 0);
      if (handler != nullptr) handler->NoticeDlgClose();
      return 0;
    case WM_COMMAND:
      // Escape arrives as IDCANCEL and is ignored on purpose: only OK or the close box end it.
      if (LOWORD(wParam) == IDC_NOTICE_OK && handler != nullptr) {
        handler->NoticeDlgOk();
        EndDialog(dialog, 0);
      }
      return 0;
    default:
      return 0;
  }
}
