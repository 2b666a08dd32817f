// Clocks for tests. FastClock: time moves only by the sleeps made on it, each of which
// also yields the real processor briefly, so time-outs pass without waiting.
// ManualClock: Now() is whatever the test set; Sleep really sleeps.
#pragma once

#include <atomic>
#include <chrono>
#include <thread>

#include "port/clock.h"

class FastClock : public port::Clock {
 public:
  explicit FastClock(uint32_t start = 1000) : now_(start) {}
  uint32_t Now() override { return now_.load(); }
  void Sleep(uint32_t ms) override {
    now_.fetch_add(ms);
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }

 private:
  std::atomic<uint32_t> now_;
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
