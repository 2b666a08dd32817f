// What the pieces of the server share: its options, log, metrics, admission, rate
// schedule, catalogue and refusal summary, and the workers (a thread and an io_context
// each). Made by PatchServer; every piece holds a reference to it.
#pragma once

#include <asio.hpp>
#include <atomic>
#include <memory>
#include <unordered_set>
#include <vector>

#include "admission.h"
#include "catalogue_swap.h"
#include "metrics.h"
#include "patch_server.h"
#include "rate_schedule.h"
#include "refusal_summary.h"
#include "server_log.h"

namespace server {

struct Connection;

// One thread's share of the connections: its own io_context (and so its own epoll loop),
// and the connections it serves. Everything but io is touched only on that thread.
struct Worker {
  asio::io_context io{1};
  // Keeps run() going while the worker has no connection; released on stop.
  asio::executor_work_guard<asio::io_context::executor_type> keep{io.get_executor()};
  std::unordered_set<Connection*> connections;
  bool stopping = false;
};

struct ServerContext {
  ServerContext(ServerOptions o, ServerLog::Sink sink);

  ServerOptions options;
  ServerLog log;
  Metrics metrics;
  // Worker 0 runs on the thread that calls Run, and also holds the listener, the signals,
  // stops and the catalogue swap.
  std::vector<std::unique_ptr<Worker>> workers;
  Admission admission;
  std::unique_ptr<RateSchedule> rate;  // null without --max-rate
  CatalogueSwap catalogues;
  RefusalSummary refusals;
  std::atomic<uint64_t> ended{0};

  asio::io_context& Home() { return workers[0]->io; }
  // The longest a connection may take to send its OP_HELLO (and PROXY header) from its accept.
  std::chrono::milliseconds HelloLimit() const { return std::min(options.helloTimeout, options.idleTimeout); }
  // The longest the first OP_RESUME may take after the first file header.
  std::chrono::milliseconds FirstResumeLimit() const { return std::min(options.resumeTimeout, options.idleTimeout); }
};

}  // namespace server
