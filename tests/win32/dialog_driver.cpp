// dialog_driver.exe: drives the dialogs of another Windows process from scripts (the
// end-to-end test and the screenshot script), as a player would with the mouse.
//
//   dialog_driver wait CAPTION [SECONDS]      waits for a visible dialog with the caption
//   dialog_driver wait-text CAPTION ID PREFIX [SECONDS]
//                                             waits until control ID's text starts with PREFIX
//   dialog_driver gone CAPTION [SECONDS]      waits until no such dialog is visible
//   dialog_driver text CAPTION ID             prints the text of control ID
//   dialog_driver command CAPTION ID          posts the command of control ID (a click)
//   dialog_driver close CAPTION               posts the close request (the close box)
//   dialog_driver rect CAPTION ID             prints "X Y WIDTH HEIGHT" of control ID on the
//                                             screen (ID 0: the dialog itself)
//
// When DRIVER_PROCESS is set, only dialogs of processes whose program path contains it
// count, so other programs of the same Wine prefix cannot be mistaken for the one driven.
//
// Exit status 0 on success, 1 when the wait ran out or the dialog is missing, 2 on usage.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

struct Search {
  const char* caption;
  HWND found;
};

// Whether the window belongs to a process whose program path contains DRIVER_PROCESS.
bool OfDrivenProcess(HWND window) {
  static const char* wanted = std::getenv("DRIVER_PROCESS");
  if (wanted == nullptr || *wanted == '\0') return true;
  DWORD pid = 0;
  GetWindowThreadProcessId(window, &pid);
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) return false;
  char path[MAX_PATH * 2];
  DWORD size = sizeof path;
  bool match = QueryFullProcessImageNameA(process, 0, path, &size) && std::strstr(path, wanted) != nullptr;
  CloseHandle(process);
  return match;
}

BOOL CALLBACK Match(HWND window, LPARAM param) {
  auto* search = reinterpret_cast<Search*>(param);
  char name[64];
  char title[512];
  GetClassNameA(window, name, sizeof name);
  GetWindowTextA(window, title, sizeof title);
  if (IsWindowVisible(window) && std::strcmp(name, "#32770") == 0 && std::strcmp(title, search->caption) == 0 &&
      OfDrivenProcess(window)) {
    search->found = window;
    return FALSE;
  }
  return TRUE;
}

HWND Find(const char* caption) {
  Search search{caption, nullptr};
  EnumWindows(Match, reinterpret_cast<LPARAM>(&search));
  return search.found;
}

std::string Text(HWND dialog, int id) {
  char text[2048];
  // WM_GETTEXT, so the text of another process's control is read as it is now.
  LRESULT n = SendDlgItemMessageA(dialog, id, WM_GETTEXT, sizeof text, reinterpret_cast<LPARAM>(text));
  return std::string(text, n > 0 ? static_cast<size_t>(n) : 0);
}

// Polls cond every 20 ms for up to seconds.
template <typename Cond>
bool WaitFor(double seconds, Cond cond) {
  DWORD start = GetTickCount();
  for (;;) {
    if (cond()) return true;
    if (GetTickCount() - start > static_cast<DWORD>(seconds * 1000)) return false;
    Sleep(20);
  }
}

int Usage() {
  std::fputs("usage: dialog_driver wait|wait-text|gone|text|command|close|rect CAPTION [ID] [PREFIX] [SECONDS]\n",
             stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return Usage();
  std::string verb = argv[1];
  const char* caption = argv[2];
  if (verb == "wait" || verb == "gone") {
    double seconds = argc > 3 ? std::atof(argv[3]) : 30;
    bool wantShown = verb == "wait";
    return WaitFor(seconds, [&] { return (Find(caption) != nullptr) == wantShown; }) ? 0 : 1;
  }
  if (verb == "close") {
    HWND dialog = Find(caption);
    if (dialog == nullptr) return 1;
    PostMessageA(dialog, WM_SYSCOMMAND, SC_CLOSE, 0);
    return 0;
  }
  if (argc < 4) return Usage();
  int id = std::atoi(argv[3]);
  if (verb == "wait-text") {
    if (argc < 5) return Usage();
    const char* prefix = argv[4];
    double seconds = argc > 5 ? std::atof(argv[5]) : 30;
    return WaitFor(seconds,
                   [&] {
                     HWND dialog = Find(caption);
                     return dialog != nullptr && Text(dialog, id).rfind(prefix, 0) == 0;
                   })
               ? 0
               : 1;
  }
  HWND dialog = Find(caption);
  if (dialog == nullptr) return 1;
  if (verb == "text") {
    std::printf("%s\n", Text(dialog, id).c_str());
    return 0;
  }
  if (verb == "rect") {
    HWND window = id == 0 ? dialog : GetDlgItem(dialog, id);
    RECT rect;
    if (window == nullptr || !GetWindowRect(window, &rect)) return 1;
    std::printf("%ld %ld %ld %ld\n", rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top);
    return 0;
  }
  if (verb == "command") {
    PostMessageA(dialog, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(dialog, id)));
    return 0;
  }
  return Usage();
}
