/*
 * Gathers refusals from several threads into counters and writes them as one line from the home
 * thread. The first refusal after a flush posts a one-second timer there, and later ones only add
 * to the counts until Flush empties them.
 */
#include "refusal_summary.h"

#include <algorithm>

namespace server {

namespace {
// Addresses named in one summary's count of per-address refusals.
constexpr size_t kMaxRefusedAddresses = 10000;
}  // namespace

void RefusalSummary::Refuse(Refusal why, const std::string& address) {
  const auto kind = static_cast<size_t>(why);
  // This total keeps growing, while since_ goes back to zero at each flush.
  ++metrics_.refused[kind];
  ++since_[kind];
  if (why == Refusal::kPerAddress) {
    std::lock_guard<std::mutex> hold(addressLock_);
    // Once the map is full, new addresses are left out but known ones still count, so memory stays
    // bounded during a flood.
    if (addresses_.size() < kMaxRefusedAddresses || addresses_.count(address)) ++addresses_[address];
  }
  // Counting comes before this exchange: a caller that finds pending_ already set relies on the
  // coming Flush to see its count.
  if (!pending_.exchange(true)) {
    asio::post(home_, [this] {
      // A post queued before Stop can run after it; it then flushes at once instead of setting a
      // timer.
      if (stopping_) {
        Flush();
        return;
      }
      timer_.expires_after(std::chrono::seconds(1));
      timer_.async_wait([this](const asio::error_code&) { Flush(); });
    });
  }
}

void RefusalSummary::Stop() {
  stopping_ = true;
  timer_.cancel();
  Flush();
}

// "refused 1523 connections in the last second: 1500 at the connection cap of 1000,
// 23 over their address's share (from 2 addresses, most from 203.0.113.9: 20)".
void RefusalSummary::Flush() {
  // Cleared before the counts are taken, so a refusal arriving in between schedules another
  // summary rather than being stranded. At worst that summary finds nothing and returns below.
  pending_ = false;
  std::array<uint64_t, kRefusalKinds> counts{};
  uint64_t total = 0;
  for (size_t i = 0; i < kRefusalKinds; ++i) total += counts[i] = since_[i].exchange(0);
  std::unordered_map<std::string, uint64_t> addresses;
  {
    std::lock_guard<std::mutex> hold(addressLock_);
    // Swapping keeps the lock short; the text is built from the local copy.
    addresses.swap(addresses_);
  }
  if (total == 0) return;
  std::string text =
      "refused " + std::to_string(total) + (total == 1 ? " connection" : " connections") + " in the last second:";
  const char* separator = " ";
  for (const RefusalKind& r : kRefusals) {
    const uint64_t count = counts[static_cast<size_t>(r.kind)];
    if (count == 0) continue;
    text += separator + std::to_string(count) + " ";
    separator = ", ";
    if (r.kind == Refusal::kPerAddress && admission_.Fixed() > 0) {
      text += "over the limit of " + std::to_string(admission_.Fixed()) + " per address";
    } else {
      text += r.words;
    }
    if (r.kind == Refusal::kCap) text += " of " + std::to_string(admission_.Cap());
    if (r.kind == Refusal::kPerAddress) {
      auto most = std::max_element(addresses.begin(), addresses.end(),
                                   [](const auto& a, const auto& b) { return a.second < b.second; });
      if (most != addresses.end())
        text += " (from " + std::to_string(addresses.size()) + (addresses.size() == 1 ? " address" : " addresses") +
                ", most from " + most->first + ": " + std::to_string(most->second) + ")";
    }
  }
  log_.Line(text);
}

}  // namespace server
