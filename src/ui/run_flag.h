// RunFlag keeps the main thread's message loop going; StopRunning ends it.
#pragma once

#include <atomic>

// True from load until StopRunning; only ever changes from true to false.
extern std::atomic<bool> RunFlag;

// Clears RunFlag and wakes the main thread's loop (through the notifier, if one is set).
// Safe to call from any thread, any number of times.
void StopRunning();

// The front end's way to wake its loop after a clear made on another thread
// (Windows: a message posted to the main window). Set before the threads start.
void SetStopNotifier(void (*notifier)());
