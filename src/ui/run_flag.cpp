/*
 * Clears the flag before calling the notifier, so a loop woken by it already reads false.
 */
#include "ui/run_flag.h"

std::atomic<bool> RunFlag{true};

namespace {
std::atomic<void (*)()> stopNotifier{nullptr};
}

void StopRunning() {
  RunFlag.store(false);
  if (void (*notify)() = stopNotifier.load()) notify();
}

void SetStopNotifier(void (*notifier)()) { stopNotifier.store(notifier); }
