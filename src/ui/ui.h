// The user-interface seam: everything the core needs from dialogs and message boxes.
// Win32 implements it with real dialogs, POSIX with the terminal front end, tests with a
// scriptable double. The core reaches it only through the control wrappers (dlg_item.h),
// the message boxes (message_box.h) and the notice dialog.
#pragma once

namespace ui {

// A dialog or window of the front end; null means none.
using WindowHandle = void*;

enum class Buttons { Ok, YesNo };
enum class Answer { Ok, Yes, No };

// What the notice dialog does to the patch run; implemented by the patch client.
class NoticeDialogHandler {
 public:
  virtual ~NoticeDialogHandler() = default;
  // The dialog was created: bind and fill its controls (IDC_NOTICE_EDIT, IDC_NOTICE_OK).
  virtual void NoticeDlgInit(WindowHandle dialog) = 0;
  // The OK button (or Enter).
  virtual void NoticeDlgOk() = 0;
  // The close request (the close box, Alt+F4, or end of input on a terminal).
  virtual void NoticeDlgClose() = 0;
};

class UserInterface {
 public:
  virtual ~UserInterface() = default;
  // Text of control id of a dialog. Returns false when it could not be set.
  virtual bool SetItemText(WindowHandle dialog, int id, const char* text) = 0;
  // Progress bar id of a dialog: position, and range 0 .. maximum (the whole 32-bit value).
  virtual bool SetProgressPos(WindowHandle dialog, int id, int position) = 0;
  virtual bool SetProgressRange(WindowHandle dialog, int id, int maximum) = 0;
  // Caption of a dialog or window.
  virtual bool SetCaption(WindowHandle window, const char* text) = 0;
  // A modal message box owned by owner (none if null); returns the user's answer.
  virtual Answer ShowMessageBox(WindowHandle owner, const char* text, const char* caption, Buttons buttons) = 0;
  // Shows the notice dialog modally on the calling thread and returns when it has ended.
  virtual void ShowNoticeDialog(NoticeDialogHandler& handler) = 0;
  // The main window, owner of MessageBoxF boxes and of the notice dialog; null if none.
  virtual WindowHandle MainWindow() = 0;
};

// The interface in force. Until one is set it is a null interface that shows nothing,
// fails every control change, answers every box with Ok or Yes and closes every notice.
UserInterface& Current();

// Sets the interface in force (null restores the null interface). Call before the
// threads start; the interface must outlive every use.
void SetCurrent(UserInterface* ui);

}  // namespace ui
