// MessageBoxA with the two Wine fixes: the box moved out of a window that contains it,
// Escape and the close request answered as on Windows.
#include "app/win32/wine_message_box.h"

#include <atomic>
#include <vector>

#include "app/win32/box_placement.h"

namespace winebox {
namespace {

// How far the box sticks out of the window that contained it. One pixel suffices; a few
// more keep the edge visible next to the other window's frame.
constexpr long kMargin = 8;

std::atomic<int> g_fixOverride{-1};  // -1: decide by RunningUnderWine

// What Escape and the close request answer on Windows, by button set: IDOK for an OK
// box; nothing (they are ignored, the close box is grayed) when there is no Cancel
// button; IDCANCEL otherwise. Wine 8 answers IDCANCEL for every box.
constexpr int kIgnored = 0;
int CancelMeaning(UINT type) {
  switch (type & MB_TYPEMASK) {
    case MB_OK:
      return IDOK;
    case MB_YESNO:
    case MB_ABORTRETRYIGNORE:
      return kIgnored;
    default:
      return IDCANCEL;
  }
}

constexpr const char kStateProperty[] = "winebox.state";

struct HookState {
  HHOOK hook = nullptr;
  UINT type = 0;
  bool placed = false;
  WNDPROC boxProc = nullptr;   // the box's own window procedure, once subclassed
  HookState* outer = nullptr;  // a box shown from within another box's hook (not expected)
};
thread_local HookState* t_state = nullptr;

Rect ToRect(const RECT& r) { return {r.left, r.top, r.right, r.bottom}; }

struct Collect {
  HWND box;
  DWORD process;
  std::vector<Rect> rects;
};

BOOL CALLBACK CollectWindow(HWND window, LPARAM lParam) {
  auto* c = reinterpret_cast<Collect*>(lParam);
  DWORD process = 0;
  GetWindowThreadProcessId(window, &process);
  if (window == c->box || process != c->process || !IsWindowVisible(window) || IsIconic(window)) return TRUE;
  RECT r;
  if (GetWindowRect(window, &r) && r.right > r.left && r.bottom > r.top) c->rects.push_back(ToRect(r));
  return TRUE;
}

void MoveOutOfContainingWindows(HWND box) {
  RECT boxRect;
  if (!GetWindowRect(box, &boxRect)) return;
  Collect c{box, GetCurrentProcessId(), {}};
  EnumWindows(CollectWindow, reinterpret_cast<LPARAM>(&c));
  MONITORINFO monitor{};
  monitor.cbSize = sizeof monitor;
  if (!GetMonitorInfoA(MonitorFromRect(&boxRect, MONITOR_DEFAULTTONEAREST), &monitor)) return;
  Rect placed = PlaceNotInside(ToRect(boxRect), c.rects.data(), c.rects.size(), ToRect(monitor.rcWork), kMargin);
  if (placed == ToRect(boxRect)) return;
  SetWindowPos(box, nullptr, placed.left, placed.top, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

bool IsDialogWindow(HWND window) {
  char name[16];
  return GetClassNameA(window, name, sizeof name) > 0 && lstrcmpA(name, "#32770") == 0;
}

// The box's window procedure under Wine: Escape and the close request as on Windows.
LRESULT CALLBACK BoxProc(HWND box, UINT message, WPARAM wParam, LPARAM lParam) {
  auto* state = static_cast<HookState*>(GetPropA(box, kStateProperty));
  WNDPROC own = state->boxProc;
  if (message == WM_COMMAND && LOWORD(wParam) == IDCANCEL) {
    int meaning = CancelMeaning(state->type);
    if (meaning == kIgnored) return 0;
    if (meaning == IDOK) wParam = MAKEWPARAM(IDOK, HIWORD(wParam));
  }
  if (message == WM_NCDESTROY) {
    SetWindowLongPtrA(box, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(own));
    RemovePropA(box, kStateProperty);
  }
  return CallWindowProcA(own, box, message, wParam, lParam);
}

void FixCancel(HWND box, HookState* state) {
  if (CancelMeaning(state->type) == IDCANCEL) return;
  if (CancelMeaning(state->type) == kIgnored)
    EnableMenuItem(GetSystemMenu(box, FALSE), SC_CLOSE, MF_BYCOMMAND | MF_GRAYED);
  if (!SetPropA(box, kStateProperty, state)) return;
  state->boxProc = reinterpret_cast<WNDPROC>(SetWindowLongPtrA(box, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(BoxProc)));
}

// After the box's WM_INITDIALOG, where MessageBox sizes and centres the box and before it
// is shown: the box appears at its final place.
LRESULT CALLBACK AfterWindowProc(int code, WPARAM wParam, LPARAM lParam) {
  HookState* state = t_state;
  if (code == HC_ACTION && state != nullptr && !state->placed) {
    const auto* message = reinterpret_cast<const CWPRETSTRUCT*>(lParam);
    if (message->message == WM_INITDIALOG && IsDialogWindow(message->hwnd)) {
      state->placed = true;
      MoveOutOfContainingWindows(message->hwnd);
      FixCancel(message->hwnd, state);
    }
  }
  return CallNextHookEx(nullptr, code, wParam, lParam);
}

bool FixApplies() {
  int o = g_fixOverride.load();
  return o < 0 ? RunningUnderWine() : o != 0;
}

}  // namespace

bool RunningUnderWine() {
  static const bool wine = [] {
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
  }();
  return wine;
}

void SetWineFixForTesting(bool on) { g_fixOverride.store(on ? 1 : 0); }

}  // namespace winebox

int ShowMessageBoxWineSafe(HWND owner, const char* text, const char* caption, UINT type) {
  using namespace winebox;
  if (!FixApplies()) return MessageBoxA(owner, text, caption, type);
  HookState state;
  state.type = type;
  state.outer = t_state;
  t_state = &state;
  // Without the hook the box still shows, just possibly black under Wine.
  state.hook = SetWindowsHookExA(WH_CALLWNDPROCRET, AfterWindowProc, nullptr, GetCurrentThreadId());
  int answer = MessageBoxA(owner, text, caption, type);
  if (state.hook != nullptr) UnhookWindowsHookEx(state.hook);
  t_state = state.outer;
  return answer;
}
