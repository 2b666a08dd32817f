// The progress dialog: modeless, on the main thread, open from start-up to the end.
#pragma once

#include <windows.h>

class PatchClient;

// Creates the progress dialog (template 114 of instance, no owner) for client, shows it
// and sets the first status line. Its set-up binds client's six progress wrappers. When
// the template cannot be used, shows "DLG Open Error %d" with the error code and returns
// null: the run goes on without visible progress. Main thread; client must outlive the
// dialog.
HWND OpenProgressDialog(HINSTANCE instance, PatchClient& client);

// The progress dialog's procedure; lParam of WM_INITDIALOG is the PatchClient. Cancel and
// the close request hide the dialog and clear RunFlag; every answer is 0.
INT_PTR CALLBACK ProgressDlgProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
