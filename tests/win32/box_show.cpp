// box_show.exe KIND: one of the client's message boxes, shown as kespatch.exe shows it: the
// main window and the progress dialog up, the box from a second thread (as the patch
// thread does) through the Win32 user interface, with the client's own texts. Prints the
// answer ("ok", "yes", "no") and ends when the box is answered.
//
// KIND: connect (the server cannot be reached), resume (the resume question), write
// (a file of a package cannot be written), open-write (a compressed file's target cannot
// be opened: the box owned by the main window), unpack (a damaged package).
#include <windows.h>
#include <commctrl.h>

#include <cstdio>
#include <cstring>

#include "app/win32/dialogs.h"
#include "app/win32/main_window.h"
#include "app/win32/ui_win32.h"
#include "patching/patch_client.h"
#include "ui/message_box.h"
#include "ui/message_catalogue.h"
#include "ui/control_ids.h"
#include "ui/run_flag.h"

namespace {

PatchClient patchClient;
Win32UserInterface win32Ui{GetModuleHandleA(nullptr)};
const char* kind = "";

const char* Name(ui::Answer answer) {
  switch (answer) {
    case ui::Answer::Ok:
      return "ok";
    case ui::Answer::Yes:
      return "yes";
    case ui::Answer::No:
      return "no";
  }
  return "?";
}

DWORD WINAPI BoxThread(LPVOID) {
  ui::Answer answer = ui::Answer::Ok;
  if (std::strcmp(kind, "connect") == 0) {
    answer = ShowBox(Translate("서버에 접속 할수 없습니다"), Translate("에러"), ui::Buttons::Ok);
  } else if (std::strcmp(kind, "resume") == 0) {
    char question[256];
    std::snprintf(question, sizeof question, Translate("%s 파일을 이어 받으시겠습니까?"), "patch2.kgz");
    answer = ShowBox(question, Translate("이어받기"), ui::Buttons::YesNo);
  } else if (std::strcmp(kind, "write") == 0) {
    answer = ShowBox("data\\maps\\town.map", Translate("파일 쓰기 실패"), ui::Buttons::Ok);
  } else if (std::strcmp(kind, "open-write") == 0) {
    MessageBoxF("open:write error", "%s", "data\\maps\\town.map");
  } else if (std::strcmp(kind, "unpack") == 0) {
    answer = ShowBox("patch2.kgz", "unpack error", ui::Buttons::Ok);
  }
  std::printf("%s\n", Name(answer));
  std::fflush(stdout);
  StopRunning();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: box_show connect|resume|write|open-write|unpack\n", stderr);
    return 2;
  }
  kind = argv[1];
  HINSTANCE instance = GetModuleHandleA(nullptr);
  ui::SetCurrent(&win32Ui);
  FillMessageHandlerTable();
  HWND window = CreateMainWindow(instance, "KESTRAVO PATCH", ICON_GROUP_NAME, SW_SHOWNORMAL);
  if (window == nullptr) return 1;
  win32Ui.SetMainWindow(window);
  InitCommonControls();
  FillMessageCatalogue();
  if (OpenProgressDialog(instance, patchClient) == nullptr) return 1;
  HANDLE thread = CreateThread(nullptr, 0, BoxThread, nullptr, 0, nullptr);
  if (thread == nullptr) return 1;
  RunMessageLoop();
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
  ui::SetCurrent(nullptr);
  return 0;
}
