// kespatch-server's engine: accepts patch clients and runs the patch exchange with each of
// them, one coroutine per connection, file data by sendfile(2). Each worker thread has an
// io_context of its own; the acceptor hands new connections to the workers in turn, and a
// connection lives on its worker from its first step to its log line.
//
// Threads: Open and Run on one thread; Stop, Rescan and the counters from any thread.
// Every connection ends with exactly one log line, but for those that close before a
// byte of the protocol (a balancer's health check: counted only); start, stop and rescans
// log one too; refused connections are counted and logged as one summary line per second.
// Names from the patch root show as UTF-8; bytes that are no safe text show as \xNN.
//
// The pieces: admission (the cap and each address's share), connection (one exchange),
// rate_schedule (--max-rate), catalogue_swap (rescans), metrics and metrics_endpoint,
// refusal_summary and server_log; this file holds the workers, the listener and signals.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace server {

// The number of hardware threads, at least 1.
int DefaultThreads();

struct ServerOptions {
  std::filesystem::path root;
  std::string listen = "127.0.0.1";
  uint16_t port = 7431;  // 0 picks a free port (see PatchServer::Port)
  int maxConnections = 1000;
  // Waiting for a client packet. Long by default: the client may be asking its player
  // whether to resume, or unpacking a large package before it acknowledges.
  std::chrono::milliseconds idleTimeout{std::chrono::minutes(5)};
  // Sending to a client that takes nothing: the longest a write may make no progress.
  std::chrono::milliseconds sendTimeout{std::chrono::seconds(60)};
  // False sends file data with read and write instead of sendfile.
  bool useSendfile = true;
  // Worker threads serving connections, the one calling Run included; below 1 counts as 1.
  int threads = DefaultThreads();
  // Connections at once from one address (the player's, with proxyProtocol; an IPv6 /64
  // counts as one address); more are refused. 0: each address's fair share (see
  // Admission); below 0: no per-address limit.
  int maxPerAddress = 0;
  // A connection must have sent its OP_HELLO (and its PROXY header) this soon after it
  // was accepted; the idle time-out still applies when it is shorter.
  std::chrono::milliseconds helloTimeout{std::chrono::seconds(10)};
  // The first OP_RESUME must come this soon after the first file header (the client may
  // be asking its player whether to resume); the idle time-out still applies when shorter.
  std::chrono::milliseconds resumeTimeout{std::chrono::seconds(60)};
  // Every connection starts with a PROXY protocol header (v1 or v2) from a load balancer;
  // one without is refused. Limits, logs and metrics then go by the player's address.
  bool proxyProtocol = false;
  // The total rate of file data sent, across all workers, in bytes per second, shared
  // fairly between the addresses sending and within an address between its connections;
  // 0 for no cap.
  double maxRateBytes = 0;
  // Where to serve metrics (Prometheus' text format on GET /metrics); empty for nowhere.
  // Port 0 picks a free one (see PatchServer::MetricsPort).
  std::string metricsAddress;
  uint16_t metricsPort = 0;
  // Each connection line as one JSON object, every other line as {"message": text}.
  bool jsonLog = false;
};

class PatchServer {
 public:
  using LogSink = std::function<void(const std::string& line)>;

  // log receives every line (without newline), one call at a time: from the worker
  // threads while Run runs, and on the Open thread during Open.
  PatchServer(ServerOptions options, LogSink log);
  ~PatchServer();
  PatchServer(const PatchServer&) = delete;
  PatchServer& operator=(const PatchServer&) = delete;

  // Loads the root and starts listening. False with error set when either fails.
  // The program must have set SIGPIPE aside for the whole process: file data goes out by
  // sendfile, which cannot suppress it per call.
  bool Open(std::string& error);
  // The port listened on (after Open).
  uint16_t Port() const;
  // The metrics port listened on (after Open; 0 without metrics).
  uint16_t MetricsPort() const;
  // Also stop on SIGINT and SIGTERM, rescan on SIGHUP (call after Open, before Run).
  void HandleSignals();
  // Starts the other worker threads and serves until Stop; returns once every connection
  // has ended and every worker thread has been joined. False (logged) when a worker
  // thread cannot be started; nothing has been served then.
  bool Run();
  // Stops accepting, closes every connection on every worker; Run then returns. Any thread.
  void Stop();
  // Reads the root again on a thread of its own while serving goes on; new connections
  // get the new catalogue once it is read. Any thread.
  void Rescan();

  // Connections open now, and all connections that have ended so far.
  int ActiveConnections() const;
  uint64_t EndedConnections() const;
  // Rescans done (successful or not), counted once the catalogue is swapped in.
  uint64_t Rescans() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace server
