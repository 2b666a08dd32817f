// The --max-rate schedule, shared by every worker: the cap's time is handed out in slots,
// one chunk of data each, first come first served; each address gets one chunk a turn,
// and the connections of an address share it (each takes Chunk / its address's sending
// connections). So one address's 31 downloads take what one player's takes, and a
// connection whose client takes less leaves its share to the others.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

namespace server {

class RateSchedule {
 public:
  using Clock = std::chrono::steady_clock;
  explicit RateSchedule(double bytesPerSecond);

  // About 10 ms of the cap, between 16 KiB and 1 MiB: small enough for turns to be fair.
  size_t Chunk() const { return chunk_; }
  // A connection of the address key starts (Join) or stops (Leave) sending file data.
  void Join(const std::string& key);
  void Leave(const std::string& key);
  // The bytes a connection of key may send in its next slot, and when the slot starts;
  // the slot after it goes to the next caller.
  size_t Reserve(const std::string& key, Clock::time_point& start);

 private:
  const double rate_;
  const size_t chunk_;
  std::mutex lock_;
  Clock::time_point next_{};
  std::unordered_map<std::string, int> sending_;
};

}  // namespace server
