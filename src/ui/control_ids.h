// Ids shared by the resource script (kespatch.rc) and the C++ code: dialog templates and
// their controls. Plain #defines, since the resource compiler reads this file too.
#pragma once

// The progress dialog: a template number, not a name.
#define IDD_PROGRESS 114
// The notice dialog's template is the name "NOTICEDLG".
#define NOTICE_DIALOG_NAME "NOTICEDLG"
// The icon group of the window class.
#define ICON_GROUP_NAME "KESTRAVO"

// Progress dialog controls.
#define IDC_PROGRESS_CANCEL 2
#define IDC_STATUS_TEXT 1000
#define IDC_PROGRESS_BAR 1001
#define IDC_SPEED_VALUE 1003
#define IDC_REST_TIME_VALUE 1004
#define IDC_REST_TIME_LABEL 1006
#define IDC_SPEED_LABEL 1007

// Notice dialog controls.
#define IDC_NOTICE_OK 1
#define IDC_NOTICE_EDIT 1005
