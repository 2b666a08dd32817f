// Helpers for driving real windows under Wine: waiting for windows of this process while
// the calling thread keeps pumping its messages, and reading controls back.
#pragma once

#include <windows.h>

#include <functional>
#include <string>
#include <vector>

// A generous upper bound for anything a test waits for on a virtual display.
constexpr DWORD kWaitMs = 20000;

// Dispatches the calling thread's messages until done() holds or timeoutMs passed;
// returns done().
bool PumpUntil(const std::function<bool()>& done, DWORD timeoutMs = kWaitMs);

// Waits (without pumping) for a visible top-level window of process pid (0: this
// process) with the class and caption; returns it, or null after timeoutMs.
HWND WaitForTopWindow(const char* className, const char* caption, DWORD pid = 0, DWORD timeoutMs = kWaitMs);

std::string WindowText(HWND window);
std::string ItemText(HWND dialog, int id);
// The texts of every child window, in z-order.
std::vector<std::string> ChildTexts(HWND window);

// The folder of the running test executable (bin/), with a trailing backslash.
std::string ExeFolder();
