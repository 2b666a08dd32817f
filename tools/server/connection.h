// One client connection: its state, its watchdog, and its exchange from the PROXY header
// (when required) to OP_DONE_ACK, file data by sendfile(2). It lives on one worker from
// its first step to its log line; every end is set with its typed reason where it happens.
#pragma once

#include <asio.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "admission.h"
#include "metrics.h"
#include "root/catalogue.h"

namespace server {

struct ServerContext;
struct Worker;

struct Connection {
  using Clock = std::chrono::steady_clock;
  // What the connection waits for: a time-out ends it with the reason of its step.
  enum class Step { kFirst, kFirstResume, kWaiting, kSending };

  Connection(asio::ip::tcp::socket s, std::string from, std::shared_ptr<const patchroot::Catalogue> c,
             std::chrono::milliseconds firstLimit);

  // Sets the deadline of the step that starts now, described by the parts of text; the
  // watchdog closes the socket when it passes, which ends whatever the connection waits
  // for. The text is assembled in place, so a step costs no allocation once the longest
  // description fits.
  template <typename... Parts>
  void Arm(Step kind, std::chrono::milliseconds limit, const Parts&... parts) {
    deadline = Clock::now() + limit;
    stepLimit = limit;
    step = kind;
    activity.clear();
    (activity.append(std::string_view(parts)), ...);
    // The watchdog sleeps until the deadline it last saw; wake it when this one is sooner.
    if (deadline < watchdog.expiry()) watchdog.cancel();
  }
  void Close();
  // Ends the connection for why, described by text.
  void End(EndReason why, std::string text) {
    reason = why;
    ended = std::move(text);
  }
  // Ends it for the step that failed with ec.
  void Fail(const asio::error_code& ec);

  asio::ip::tcp::socket socket;
  asio::steady_timer watchdog;
  // Waits for the connection's turn under the rate cap.
  asio::steady_timer pace;
  Clock::time_point started;
  Clock::time_point deadline;
  std::chrono::milliseconds stepLimit{0};
  Step step = Step::kFirst;
  std::string activity = "starting";
  std::shared_ptr<const patchroot::Catalogue> catalogue;
  std::string peer;
  // The address key held against the per-address share; empty while none is held.
  std::string address;
  // Bytes received past the PROXY header: the start of the first packet.
  std::string pending;
  // Bytes of the patch protocol received (none: a balancer's health check, say).
  uint64_t received = 0;
  // Bytes the rate cap has granted and not yet sent.
  uint64_t credit = 0;
  // Why the connection was refused after it was accepted (its PROXY header); it then
  // gets no log line of its own, only its count in the refusal summary.
  std::optional<Refusal> refused;
  std::string refusedFrom;
  std::string patch = "-";
  int files = 0;
  uint64_t bytes = 0;
  // The file being sent: its wire name, and as the operator reads it.
  std::string file;
  std::string shown;
  EndReason reason = EndReason::kOther;
  std::string ended;
  bool timedOut = false;
  bool stopping = false;
};

// Runs a connection on its worker from its first step to its log line, and gives back
// its slot and its address when it ends.
asio::awaitable<void> ServeConnection(ServerContext& s, Worker& worker, asio::ip::tcp::socket socket, std::string peer,
                                      std::string address, std::shared_ptr<const patchroot::Catalogue> served);

}  // namespace server
