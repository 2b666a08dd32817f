// The figures the metrics endpoint shows, and how a connection ends: one table of the end
// reasons (the kind set where the end happens, its metric label, whether it is a run that
// was served, whether it gets a log line), counters, and two histograms of the runs.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "admission.h"
#include "root/catalogue.h"

namespace server {

enum class EndReason : size_t {
  kDone,
  kDoneWithoutAck,
  kHealthCheck,
  kNoHello,
  kNoResume,
  kTimedOut,
  kSlowClient,
  kClientClosed,
  kClientGone,
  kProtocolError,
  kFileError,
  kFileChanged,
  kServerStopping,
  kInternalError,
  kOther,
};
struct EndKind {
  EndReason reason;
  const char* label;
  bool completed;  // the run reached OP_PATCH_DONE
  bool logged;     // gets a log line (a balancer's health check does not)
};
inline constexpr EndKind kEnds[] = {
    {EndReason::kDone, "done", true, true},
    {EndReason::kDoneWithoutAck, "done_without_ack", true, true},
    {EndReason::kHealthCheck, "health_check", false, false},
    {EndReason::kNoHello, "no_hello", false, true},
    {EndReason::kNoResume, "no_resume", false, true},
    {EndReason::kTimedOut, "timed_out", false, true},
    {EndReason::kSlowClient, "slow_client", false, true},
    {EndReason::kClientClosed, "client_closed", false, true},
    {EndReason::kClientGone, "client_gone", false, true},
    {EndReason::kProtocolError, "protocol_error", false, true},
    {EndReason::kFileError, "file_error", false, true},
    {EndReason::kFileChanged, "file_changed", false, true},
    {EndReason::kServerStopping, "server_stopping", false, true},
    {EndReason::kInternalError, "internal_error", false, true},
    {EndReason::kOther, "other", false, true},
};
inline constexpr size_t kEndReasons = std::size(kEnds);
constexpr const EndKind& KindOf(EndReason r) { return kEnds[static_cast<size_t>(r)]; }

// Counts of values at or below each bound, in Prometheus' cumulative form when written.
template <size_t N>
class Histogram {
 public:
  explicit constexpr Histogram(const std::array<double, N>& bounds) : bounds_(bounds) {}
  void Observe(double value) {
    std::lock_guard<std::mutex> hold(lock_);
    for (size_t i = 0; i < N; ++i)
      if (value <= bounds_[i]) ++counts_[i];
    ++count_;
    sum_ += value;
  }
  void Write(std::string& out, const std::string& name, const char* help) const;

 private:
  const std::array<double, N> bounds_;
  mutable std::mutex lock_;
  std::array<uint64_t, N> counts_{};
  uint64_t count_ = 0;
  double sum_ = 0;
};

// Distinct patch numbers the metrics keep a label for; numbers reported beyond them are
// counted as "other", so hostile hellos cannot grow the metrics without end.
inline constexpr size_t kMaxPatchLabels = 1000;

struct Metrics {
  std::atomic<uint64_t> accepted{0};
  std::array<std::atomic<uint64_t>, kRefusalKinds> refused{};
  std::array<std::atomic<uint64_t>, kEndReasons> endedBy{};
  std::atomic<uint64_t> bytes{0};
  std::atomic<uint64_t> files{0};
  std::atomic<uint64_t> rescans{0};
  std::atomic<uint64_t> rescanFailures{0};
  std::atomic<int64_t> rescanMilliseconds{0};  // of the last rescan that loaded
  Histogram<12> runSeconds{{0.1, 0.5, 1, 2.5, 5, 10, 30, 60, 120, 300, 900, 3600}};
  Histogram<9> runBytes{{1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10, 1e11}};
  std::mutex patchLock;
  std::map<int32_t, uint64_t> clientsByPatch;
  uint64_t clientsOtherPatch = 0;

  void Hello(int32_t reported);
  // A connection that was served ended: counted by reason; a completed run's time and bytes.
  void Ended(EndReason reason, double seconds, uint64_t bytesSent);
};

// The page in Prometheus' text format (version 0.0.4): HELP and TYPE on every family,
// a counter's family named as its samples (..._total).
std::string MetricsText(Metrics& metrics, int open, const patchroot::Catalogue& served);

}  // namespace server
