// The main window, its table of message handlers and the message loop.
#include "app/win32/main_window.h"

#include <atomic>

#include "ui/run_flag.h"

// Routes each message of the main window through a table of function pointers and pumps the
// thread's messages until the run flag clears. The table entries start out null, so they must be
// filled before window creation sends its first messages. Stopping takes two steps: the flag is
// cleared, then a posted message makes the waiting loop return and read it.
MessageHandler MessageHandlerTable[kMessageHandlerCount];

namespace {

std::atomic<HWND> mainWindow{nullptr};

// Runs on whichever thread cleared RunFlag: the loop may be waiting in GetMessageA and
// would not look at the flag again before its next message.
void WakeMessageLoop() {
  if (HWND window = mainWindow.load()) PostMessageA(window, WM_APP_STOPPED, 0, 0);
}

}  // namespace

LRESULT DefaultHandler(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  return DefWindowProcA(window, message, wParam, lParam);
}

LRESULT QuitHandler(HWND, UINT, WPARAM, LPARAM) {
  StopRunning();
  return 0;
}

void FillMessageHandlerTable() {
  for (MessageHandler& handler : MessageHandlerTable) handler = DefaultHandler;
  // These two must follow the loop, which would otherwise overwrite them with DefaultHandler.
  MessageHandlerTable[WM_DESTROY] = QuitHandler;
  MessageHandlerTable[WM_CLOSE] = QuitHandler;
}

LRESULT CALLBACK MainWndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  // Keeps the index within the table: WM_APP_STOPPED, 0x8000, becomes 1024 and gets
  // DefaultHandler, as its arrival alone wakes the loop.
  UINT index = message > kMessageHandlerCount - 1 ? kMessageHandlerCount - 1 : message;
  return MessageHandlerTable[index](window, message, wParam, lParam);
}

HWND CreateMainWindow(HINSTANCE instance, const char* className, const char* iconName, int showCommand) {
  WNDCLASSA windowClass = {};
  windowClass.style = 0;
  windowClass.lpfnWndProc = MainWndProc;
  windowClass.cbClsExtra = 0;
  windowClass.cbWndExtra = 0;
  windowClass.hInstance = instance;
  windowClass.hIcon = LoadIconA(instance, iconName);
  windowClass.hCursor = LoadCursorA(nullptr, reinterpret_cast<LPCSTR>(IDC_ARROW));
  windowClass.hbrBackground = static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH));
  windowClass.lpszMenuName = nullptr;
  windowClass.lpszClassName = className;
  if (RegisterClassA(&windowClass) == 0) return nullptr;

  HWND window = CreateWindowExA(0, className, className, WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, instance, nullptr);
  if (window == nullptr) return nullptr;
  // Stored before the notifier is installed, so WakeMessageLoop finds a window to post to.
  mainWindow.store(window);
  SetStopNotifier(WakeMessageLoop);
  ShowWindow(window, showCommand);
  UpdateWindow(window);
  return window;
}

HWND MainWindowHandle() { return mainWindow.load(); }

void RunMessageLoop() {
  MSG message;
  while (RunFlag.load()) {
    // GetMessageA returns 0 for WM_QUIT and -1 on failure, so testing for nonzero would dispatch
    // an unfilled message.
    if (GetMessageA(&message, nullptr, 0, 0) <= 0) break;  // WM_QUIT (or a failed call)
    TranslateMessage(&message);
    DispatchMessageA(&message);
  }
}
