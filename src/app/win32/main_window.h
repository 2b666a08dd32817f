// The main window: a zero-size popup that is never seen. It owns the message boxes and the
// notice dialog, and a close request to it ends the program through the message loop.
// Everything here belongs to the main thread, except MainWindowHandle and the stop
// notifier, which other threads may use once the window exists.
#pragma once

#include <windows.h>

// One handler per message number 0 .. 1024; numbers above 1024 share entry 1024.
using MessageHandler = LRESULT (*)(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
constexpr int kMessageHandlerCount = 1025;
extern MessageHandler MessageHandlerTable[kMessageHandlerCount];

// Our own message, posted to the main window to wake the loop after RunFlag was cleared on
// another thread (WM_APP, since WM_USER numbers belong to the dialog manager's controls).
constexpr UINT WM_APP_STOPPED = WM_APP;

// DefWindowProcA of its four arguments.
LRESULT DefaultHandler(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
// StopRunning, and 0 without DefWindowProcA: a close request does not destroy the window.
LRESULT QuitHandler(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// All entries DefaultHandler, then WM_DESTROY and WM_CLOSE QuitHandler. Call before the
// main window exists: it receives messages from its creation on.
void FillMessageHandlerTable();

// Dispatches through MessageHandlerTable.
LRESULT CALLBACK MainWndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// Registers the class (icon iconName from instance's resources, arrow cursor, black
// brush), creates the zero-size WS_POPUP window titled className, shows it with
// showCommand and updates it. Returns the window, or null if registration or creation
// failed. Installs the stop notifier that posts WM_APP_STOPPED to it.
HWND CreateMainWindow(HINSTANCE instance, const char* className, const char* iconName, int showCommand);

// The main window (null before CreateMainWindow succeeded). Any thread.
HWND MainWindowHandle();

// The message loop: while RunFlag is set, GetMessageA for every window of the thread,
// TranslateMessage, DispatchMessageA; no dialog keyboard handling. Returns when RunFlag is
// cleared or WM_QUIT arrives.
void RunMessageLoop();
