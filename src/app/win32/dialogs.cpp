// The progress dialog and its procedure.
#include "app/win32/dialogs.h"

#include "ui/message_box.h"
#include "ui/message_catalogue.h"
#include "ui/run_flag.h"
#include "ui/control_ids.h"
#include "patching/patch_client.h"

HWND OpenProgressDialog(HINSTANCE instance, PatchClient& client) {
  HWND dialog = CreateDialogParamA(instance, MAKEINTRESOURCEA(IDD_PROGRESS), nullptr, ProgressDlgProc,
                                   reinterpret_cast<LPARAM>(&client));
  if (dialog == nullptr) MessageBoxF("ERROR", "DLG Open Error %d", static_cast<int>(GetLastError()));
  ShowWindow(dialog, SW_SHOW);
  client.StatusLine().SetText(Translate("패치 서버에 접속합니다"));
  return dialog;
}

INT_PTR CALLBACK ProgressDlgProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_INITDIALOG:
      reinterpret_cast<PatchClient*>(lParam)->BindProgressDialog(dialog);
      return 0;  // no initial focus from the dialog manager
    case WM_CLOSE:
      // A modeless dialog is only hidden by EndDialog; it lives until the process ends,
      // which the message loop brings about once RunFlag is clear.
      EndDialog(dialog, 0);
      StopRunning();
      return 0;
    case WM_COMMAND:
      if (LOWORD(wParam) == IDC_PROGRESS_CANCEL) {
        EndDialog(dialog, 0);
        StopRunning();
      }
      return 0;
    default:
      return 0;
  }
}
