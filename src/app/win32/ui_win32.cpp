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
  if (GetDlgItem(AsWindow(dialog), id) == nullptr) return false;
  // The bar clamps a position to its current range, and the core sets the position just
  // before the range: on a bar still at 0 .. 100, 500 of 1,000,000 would stay at 100.
  // Widening the range first lets the position survive until the range follows.
  int high = static_cast<int>(SendDlgItemMessageA(AsWindow(dialog), id, PBM_GETRANGE, FALSE, 0));
  if (position > high) SendDlgItemMessageA(AsWindow(dialog), id, PBM_SETRANGE32, 0, static_cast<LPARAM>(position));
  SendDlgItemMessageA(AsWindow(dialog), id, PBM_SETPOS, static_cast<WPARAM>(position), 0);
  return true;
}

bool Win32UserInterface::SetProgressRange(ui::WindowHandle dialog, int id, int maximum) {
  if (GetDlgItem(AsWindow(dialog), id) == nullptr) return false;
  // PBM_SETRANGE packs both ends into 16 bits each; the scaled maxima go up to 2,147,483.
  SendDlgItemMessageA(AsWindow(dialog), id, PBM_SETRANGE32, 0, static_cast<LPARAM>(maximum));
  return true;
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
  DialogBoxParamA(instance_, NOTICE_DIALOG_NAME, mainWindow_.load(), NoticeDlgProc,
                  reinterpret_cast<LPARAM>(&handler));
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
