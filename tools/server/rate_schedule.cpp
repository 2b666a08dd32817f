/*
 * Hands out send slots on one timeline: next_ is when the last reserved slot ends, and each
 * Reserve pushes it on by the time its bytes take at the full rate. Callers wait for their start
 * themselves; the mutex covers only the bookkeeping.
 */
#include "rate_schedule.h"

#include <algorithm>

namespace server {

namespace {
// A connection's share is never smaller than this: below it the turns cost more than
// they carry.
constexpr size_t kSmallestShare = size_t{2} << 10;
}  // namespace

RateSchedule::RateSchedule(double bytesPerSecond)
    : rate_(bytesPerSecond),
      chunk_(std::clamp(static_cast<size_t>(bytesPerSecond / 100.0), size_t{16} << 10, size_t{1} << 20)) {}

void RateSchedule::Join(const std::string& key) {
  std::lock_guard<std::mutex> hold(lock_);
  ++sending_[key];
}

void RateSchedule::Leave(const std::string& key) {
  std::lock_guard<std::mutex> hold(lock_);
  auto it = sending_.find(key);
  // Erasing at zero keeps the map to addresses now sending.
  if (it != sending_.end() && --it->second <= 0) sending_.erase(it);
}

size_t RateSchedule::Reserve(const std::string& key, Clock::time_point& start) {
  std::lock_guard<std::mutex> hold(lock_);
  auto it = sending_.find(key);
  const size_t sharers = it == sending_.end() ? 1 : static_cast<size_t>(std::max(1, it->second));
  // At 10,000,000 bytes per second a chunk is 100,000 bytes; four sharers get 25,000 each, a slot
  // of 2.5 ms.
  const size_t bytes = std::max(kSmallestShare, chunk_ / sharers);
  const auto length =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(static_cast<double>(bytes) / rate_));
  // After an idle spell next_ lies in the past; starting from now keeps unused time from becoming
  // a burst.
  start = std::max(Clock::now(), next_);
  next_ = start + length;
  return bytes;
}

}  // namespace server
