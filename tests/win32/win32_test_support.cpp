/*
 * Finds windows by polling and reads their texts, so that a test can follow a dialog owned by
 * another thread or process. The two waits differ: one dispatches the caller's messages, the other
 * only sleeps, so a thread whose own windows must keep responding needs the first. Enumeration
 * callbacks get their state through LPARAM.
 */
#include "win32/win32_test_support.h"

namespace {

struct Search {
  const char* className;
  const char* caption;
  DWORD pid;
  HWND found;
};

// TRUE continues the enumeration and FALSE ends it at the first match. The class is compared
// without case, the caption exactly.
BOOL CALLBACK MatchTopWindow(HWND window, LPARAM param) {
  auto* search = reinterpret_cast<Search*>(param);
  DWORD pid = 0;
  GetWindowThreadProcessId(window, &pid);
  if (pid != search->pid || !IsWindowVisible(window)) return TRUE;
  char name[256];
  GetClassNameA(window, name, sizeof name);
  if (lstrcmpiA(name, search->className) != 0) return TRUE;
  if (WindowText(window) != search->caption) return TRUE;
  search->found = window;
  return FALSE;
}

BOOL CALLBACK CollectChildText(HWND window, LPARAM param) {
  reinterpret_cast<std::vector<std::string>*>(param)->push_back(WindowText(window));
  return TRUE;
}

}  // namespace

bool PumpUntil(const std::function<bool()>& done, DWORD timeoutMs) {
  DWORD start = GetTickCount();
  while (!done()) {
    // Unsigned subtraction stays right when the tick count wraps: from 0xFFFFFFF0 to 0x10 is 32
    // ms.
    if (GetTickCount() - start > timeoutMs) return false;
    // Wakes at least every 10 ms, so done() is checked again even when no message arrives.
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
    MSG message;
    while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&message);
      DispatchMessageA(&message);
    }
  }
  return true;
}

HWND WaitForTopWindow(const char* className, const char* caption, DWORD pid, DWORD timeoutMs) {
  Search search{className, caption, pid != 0 ? pid : GetCurrentProcessId(), nullptr};
  DWORD start = GetTickCount();
  for (;;) {
    EnumWindows(MatchTopWindow, reinterpret_cast<LPARAM>(&search));
    if (search.found != nullptr || GetTickCount() - start > timeoutMs) return search.found;
    Sleep(10);  // polling for a window of another thread; bounded by timeoutMs
  }
}

std::string WindowText(HWND window) {
  // WM_GETTEXT through SendMessage is served by the owning thread's loop, so this also
  // works on windows of other threads and processes.
  char text[4096];
  // Longer texts are cut at 4095 characters; failure and an empty text both give "".
  int n = GetWindowTextA(window, text, sizeof text);
  return std::string(text, n > 0 ? static_cast<size_t>(n) : 0);
}

std::string ItemText(HWND dialog, int id) { return WindowText(GetDlgItem(dialog, id)); }

std::vector<std::string> ChildTexts(HWND window) {
  std::vector<std::string> texts;
  EnumChildWindows(window, CollectChildText, reinterpret_cast<LPARAM>(&texts));
  return texts;
}

std::string ExeFolder() {
  char path[MAX_PATH];
  DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
  std::string folder(path, n);
  // Without a separator, npos + 1 wraps to 0 and the result is empty.
  return folder.substr(0, folder.find_last_of("\\/") + 1);
}
