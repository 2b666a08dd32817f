// Clocks for tests. StepClock: time moves only by the sleeps made on it; each sleep is
// counted and may run a hook. FastClock: a StepClock whose sleeps also yield the real
// processor briefly, so time-outs pass without waiting while other threads still run.
// ManualClock: Now() is whatever the test set; Sleep really sleeps.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>

#include "port/clock.h"

class StepClock : public port::Clock {
 public:
  explicit StepClock(uint32_t start = 1000) : now_(start) {}
  uint32_t Now() override { return now_.load(); }
  void Sleep(uint32_t ms) override {
    now_.fetch_add(ms);
    const int n = ++sleeps_;
    if (onSleep) onSleep(n);
  }
  void Set(uint32_t now) { now_.store(now); }
  int Sleeps() const { return sleeps_.load(); }

  // Runs on the sleeping thread, after the time has moved.
  std::function<void(int sleepNumber)> onSleep;

 private:
  std::atomic<uint32_t> now_;
  std::atomic<int> sleeps_{0};
};

class FastClock : public StepClock {
 public:
  explicit FastClock(uint32_t start = 1000) : StepClock(start) {
    onSleep = [](int) { std::this_thread::sleep_for(std::chrono::microseconds(50)); };
  }
};

class ManualClock : public port::Clock {
 public:
  explicit ManualClock(uint32_t start = 1000) : now_(start) {}
  uint32_t Now() override { return now_.load(); }
  void Sleep(uint32_t ms) override { port::SystemClock().Sleep(ms); }
  void Set(uint32_t now) { now_.store(now); }
  void Advance(uint32_t ms) { now_.fetch_add(ms); }

 private:
  std::atomic<uint32_t> now_;
};
