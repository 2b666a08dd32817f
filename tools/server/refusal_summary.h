// Refused connections are counted, not logged one by one (an attacker's 160,000 connects
// in 10 s would write megabytes): a second after the first refusal one line sums up that
// second's, by the kinds of kRefusals.
#pragma once

#include <array>
#include <asio.hpp>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

#include "admission.h"
#include "metrics.h"
#include "server_log.h"

namespace server {

class RefusalSummary {
 public:
  RefusalSummary(asio::io_context& home, const Admission& admission, Metrics& metrics, ServerLog& log)
      : home_(home), admission_(admission), metrics_(metrics), log_(log), timer_(home) {}
  // A connection refused (and closed by the caller); counted, and logged in the next
  // summary. Any thread.
  void Refuse(Refusal why, const std::string& address);
  // On the home thread: writes what is pending now; no timer is set after this.
  void Stop();

 private:
  void Flush();

  asio::io_context& home_;
  const Admission& admission_;
  Metrics& metrics_;
  ServerLog& log_;
  asio::steady_timer timer_;
  bool stopping_ = false;  // the home thread's
  std::array<std::atomic<uint64_t>, kRefusalKinds> since_{};
  std::atomic<bool> pending_{false};
  std::mutex addressLock_;
  std::unordered_map<std::string, uint64_t> addresses_;
};

}  // namespace server
