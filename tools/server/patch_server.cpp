#include "patch_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio.hpp>
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "protocol/server_packets.h"
#include "proxy_header.h"
#include "root/catalogue.h"
#include "root/printable.h"

namespace server {

using asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr auto kUseAwaitable = asio::use_awaitable;

// One sendfile call moves at most this much; a connection yields to the others after
// kYieldEvery bytes sent in a row, so one fast client cannot hold its worker thread.
constexpr size_t kSendfileChunk = size_t{1} << 20;
constexpr uint64_t kYieldEvery = uint64_t{8} << 20;
constexpr size_t kCopyChunk = size_t{64} << 10;
// Descriptors the server keeps for itself (standard streams, the listener, the signal
// pipe, one being accepted, the log and some to spare) and per worker (epoll set, wake-up
// and timer descriptors).
constexpr long kOwnDescriptors = 16;
constexpr long kDescriptorsPerWorker = 3;
// Connections taken from the listen queue at one wake, before the others get a turn.
constexpr int kAcceptBatch = 64;

// A descriptor closed when its holder goes, unless released.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(other.release()) {}
  Descriptor& operator=(Descriptor&&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// "300 s", "0.2 s", "1.25 s".
std::string Seconds(std::chrono::milliseconds d) {
  char text[32];
  std::snprintf(text, sizeof text, "%lld.%03lld", static_cast<long long>(d.count() / 1000),
                static_cast<long long>(d.count() % 1000));
  std::string s = text;
  while (s.back() == '0') s.pop_back();
  if (s.back() == '.') s.pop_back();
  return s + " s";
}

// "127.0.0.1:50312", "[::1]:50312".
std::string PeerText(const std::string& address, uint16_t port) {
  if (address.find(':') != std::string::npos) return "[" + address + "]:" + std::to_string(port);
  return address + ":" + std::to_string(port);
}

// The peer as accept reported it: its address alone ("127.0.0.1", "::1") and with its port.
void DescribePeer(const sockaddr_storage& from, socklen_t size, std::string& address, std::string& peer) {
  char host[INET6_ADDRSTRLEN] = "?";
  uint16_t port = 0;
  if (from.ss_family == AF_INET && size >= sizeof(sockaddr_in)) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(from);
    ::inet_ntop(AF_INET, &v4.sin_addr, host, sizeof host);
    port = ntohs(v4.sin_port);
  } else if (from.ss_family == AF_INET6 && size >= sizeof(sockaddr_in6)) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(from);
    ::inet_ntop(AF_INET6, &v6.sin6_addr, host, sizeof host);
    port = ntohs(v6.sin6_port);
  } else {
    address = "unknown";
    peer = "unknown peer";
    return;
  }
  address = host;
  peer = PeerText(address, port);
}

// text as a JSON string, quotes included. Applied to printable text only (see Printable),
// so only the quote and the backslash need escaping.
std::string JsonString(const std::string& text) {
  std::string quoted = "\"";
  for (char ch : text) {
    if (ch == '"' || ch == '\\') quoted += '\\';
    quoted += ch;
  }
  return quoted + "\"";
}

// Why connections were refused; the order of the metric labels and the summary line.
enum Refusal : size_t { kRefusedCap, kRefusedPerAddress, kRefusedProxyHeader, kRefusalKinds };
constexpr const char* kRefusalLabels[kRefusalKinds] = {"cap", "per_address", "proxy_header"};

// How connections ended, by their log line's reason; the metric's labels.
enum EndReason : size_t {
  kEndDone,
  kEndDoneWithoutAck,
  kEndNoHello,
  kEndTimedOut,
  kEndSlowClient,
  kEndClientClosed,
  kEndClientGone,
  kEndProtocolError,
  kEndFileError,
  kEndServerStopping,
  kEndInternalError,
  kEndOther,
  kEndReasons
};
constexpr const char* kEndLabels[kEndReasons] = {
    "done",          "done_without_ack", "no_hello",     "timed_out",       "slow_client", "client_closed",
    "client_gone",   "protocol_error",   "file_error",   "server_stopping", "internal_error", "other"};

bool StartsWith(const std::string& text, std::string_view prefix) { return text.rfind(prefix, 0) == 0; }

EndReason ReasonOf(const std::string& ended, const std::string& activity) {
  if (ended == "done") return kEndDone;
  if (StartsWith(ended, "done without")) return kEndDoneWithoutAck;
  if (StartsWith(ended, "server stopping")) return kEndServerStopping;
  if (StartsWith(ended, "slow client")) return kEndSlowClient;
  if (StartsWith(ended, "timed out")) {
    return activity.find("OP_HELLO") != std::string::npos || activity.find("PROXY") != std::string::npos
               ? kEndNoHello
               : kEndTimedOut;
  }
  if (StartsWith(ended, "client closed")) return kEndClientClosed;
  if (StartsWith(ended, "client went away")) return kEndClientGone;
  if (StartsWith(ended, "protocol error")) return kEndProtocolError;
  if (StartsWith(ended, "cannot open") || StartsWith(ended, "cannot read") || StartsWith(ended, "file "))
    return kEndFileError;
  if (StartsWith(ended, "internal error")) return kEndInternalError;
  return kEndOther;
}

// Distinct patch numbers the metrics keep a label for; numbers reported beyond them are
// counted as "other", so hostile hellos cannot grow the metrics without end.
constexpr size_t kMaxPatchLabels = 1000;
// Addresses named in one refusal summary's count of per-address refusals.
constexpr size_t kMaxRefusedAddresses = 10000;
// Metrics requests served at once; each has this long to send its request.
constexpr int kMaxMetricsClients = 8;
constexpr auto kMetricsRequestTime = std::chrono::seconds(5);

// The figures the metrics endpoint shows. Any thread.
struct Metrics {
  std::atomic<uint64_t> accepted{0};
  std::array<std::atomic<uint64_t>, kRefusalKinds> refused{};
  std::array<std::atomic<uint64_t>, kEndReasons> endedBy{};
  std::atomic<uint64_t> bytes{0};
  std::atomic<uint64_t> files{0};
  std::atomic<uint64_t> runs{0};
  std::mutex patchLock;
  std::map<int32_t, uint64_t> clientsByPatch;
  uint64_t clientsOtherPatch = 0;

  void Hello(int32_t reported) {
    std::lock_guard<std::mutex> hold(patchLock);
    auto it = clientsByPatch.find(reported);
    if (it != clientsByPatch.end()) {
      ++it->second;
    } else if (clientsByPatch.size() < kMaxPatchLabels) {
      clientsByPatch.emplace(reported, 1);
    } else {
      ++clientsOtherPatch;
    }
  }
};

// The total sending rate, shared by every worker: each connection reserves the next slot
// of time for a chunk of data and waits until it starts, so the chunks of the connections
// sending go out in turn, first come first served, and together never faster than the
// cap. A connection that takes less (a slow client) leaves its share to the others.
class RateCap {
 public:
  explicit RateCap(double bytesPerSecond)
      : rate_(bytesPerSecond),
        chunk_(std::clamp(static_cast<size_t>(bytesPerSecond / 100.0), size_t{16} << 10, size_t{1} << 20)) {}
  // About 10 ms of the cap, between 16 KiB and 1 MiB: small enough for turns to be fair.
  size_t Chunk() const { return chunk_; }
  // When bytes may start to go; the slot after them goes to the next caller.
  SteadyClock::time_point Reserve(size_t bytes) {
    const auto length = std::chrono::duration_cast<SteadyClock::duration>(
        std::chrono::duration<double>(static_cast<double>(bytes) / rate_));
    std::lock_guard<std::mutex> hold(lock_);
    const auto start = std::max(SteadyClock::now(), next_);
    next_ = start + length;
    return start;
  }

 private:
  const double rate_;
  const size_t chunk_;
  std::mutex lock_;
  SteadyClock::time_point next_{};
};

std::string Summary(const std::filesystem::path& root, const Catalogue& c) {
  uint64_t bytes = 0;
  for (const ServedFile& f : c.files) bytes += f.size;
  std::string text = "root " + root.string() + ": " + std::to_string(c.patches.size()) + " patches";
  if (!c.patches.empty())
    text += " (" + std::to_string(c.patches.front()) + " to " + std::to_string(c.patches.back()) + ")";
  text += ", " + std::to_string(c.files.size()) + " files, " + std::to_string(bytes) + " bytes, ";
  text += c.notice ? "notice of " + std::to_string(c.notice->size()) + " bytes" : std::string("no notice");
  if (!c.problems.empty()) text += ", " + std::to_string(c.problems.size()) + " entries not served";
  if (!c.warnings.empty()) text += ", " + std::to_string(c.warnings.size()) + " warnings";
  return text;
}

}  // namespace

// The state of one client connection. Touched only on its worker's thread.
struct Connection {
  Connection(tcp::socket s, std::string from, std::shared_ptr<const Catalogue> c, std::chrono::milliseconds firstLimit)
      : socket(std::move(s)),
        watchdog(socket.get_executor(), SteadyClock::time_point::max()),
        pace(socket.get_executor()),
        started(SteadyClock::now()),
        deadline(started + firstLimit),
        catalogue(std::move(c)),
        peer(std::move(from)) {}

  // Sets the deadline of the step that starts now, described by the parts of text; the
  // watchdog closes the socket when it passes, which ends whatever the connection waits
  // for. The text is assembled in place, so a step costs no allocation once the longest
  // description fits.
  template <typename... Parts>
  void Arm(std::chrono::milliseconds limit, const Parts&... parts) {
    deadline = SteadyClock::now() + limit;
    stepLimit = limit;
    activity.clear();
    (activity.append(std::string_view(parts)), ...);
    // The watchdog sleeps until the deadline it last saw; wake it when this one is sooner.
    if (deadline < watchdog.expiry()) watchdog.cancel();
  }
  void Close() {
    asio::error_code ec;
    socket.close(ec);
    watchdog.cancel();
    pace.cancel();
  }
  // Why the step that failed with ec ended the connection.
  std::string Describe(const asio::error_code& ec) const {
    if (stopping) return "server stopping";
    if (timedOut) {
      if (activity.rfind("sending", 0) == 0)
        return "slow client: took nothing for " + Seconds(stepLimit) + " while " + activity;
      return "timed out after " + Seconds(stepLimit) + " " + activity;
    }
    if (ec == asio::error::eof) return "client closed the connection while " + activity;
    if (ec == asio::error::connection_reset || ec == asio::error::broken_pipe)
      return "client went away while " + activity + " (" + ec.message() + ")";
    return ec.message() + " while " + activity;
  }

  tcp::socket socket;
  asio::steady_timer watchdog;
  // Waits for the connection's turn under the rate cap.
  asio::steady_timer pace;
  SteadyClock::time_point started;
  SteadyClock::time_point deadline;
  std::chrono::milliseconds stepLimit{0};
  std::string activity = "starting";
  std::shared_ptr<const Catalogue> catalogue;
  std::string peer;
  // The address counted against the per-address limit; empty while none is held.
  std::string address;
  // Bytes received past the PROXY header: the start of the first packet.
  std::string pending;
  // Bytes the rate cap has granted and not yet sent.
  uint64_t credit = 0;
  // Why the connection was refused after it was accepted (its PROXY header); it then
  // gets no log line of its own, only its count in the refusal summary.
  std::optional<Refusal> refused;
  std::string refusedFrom;
  std::string patch = "-";
  int files = 0;
  uint64_t bytes = 0;
  std::string ended;
  bool timedOut = false;
  bool stopping = false;
};

// One thread's share of the connections: its own io_context (and so its own epoll loop),
// and the connections it serves. Everything but io is touched only on that thread.
struct Worker {
  asio::io_context io{1};
  // Keeps run() going while the worker has no connection; released on stop.
  asio::executor_work_guard<asio::io_context::executor_type> keep{io.get_executor()};
  std::unordered_set<Connection*> connections;
  bool stopping = false;
};

struct PatchServer::Impl {
  Impl(ServerOptions o, LogSink l)
      : options(std::move(o)),
        sink(std::move(l)),
        workers(MakeWorkers(std::max(1, options.threads))),
        acceptor(workers[0]->io),
        signals(workers[0]->io),
        acceptPause(workers[0]->io),
        metricsAcceptor(workers[0]->io),
        metricsPause(workers[0]->io),
        refusalTimer(workers[0]->io) {
    if (options.maxRateBytes > 0) rateCap = std::make_unique<RateCap>(options.maxRateBytes);
  }

  static std::vector<std::unique_ptr<Worker>> MakeWorkers(int count) {
    std::vector<std::unique_ptr<Worker>> made;
    for (int i = 0; i < count; ++i) made.push_back(std::make_unique<Worker>());
    return made;
  }

  ServerOptions options;
  LogSink sink;
  std::mutex logLock;
  // Worker 0 also runs the acceptor, the signal set and every stop and rescan, on the
  // thread that calls Run; so the fields below up to nextWorker are touched only there.
  std::vector<std::unique_ptr<Worker>> workers;
  tcp::acceptor acceptor;
  tcp protocol = tcp::v4();  // of the listening address
  asio::signal_set signals;
  asio::steady_timer acceptPause;
  bool stopping = false;
  size_t nextWorker = 0;
  // Read by the acceptor for each new connection, replaced by a rescan.
  std::mutex catalogueLock;
  std::shared_ptr<const Catalogue> catalogue;
  std::atomic<int> active{0};
  std::atomic<uint64_t> ended{0};
  std::atomic<uint64_t> rescans{0};
  uint16_t port = 0;
  Metrics metrics;
  std::unique_ptr<RateCap> rateCap;
  // Worker 0's: the metrics listener and the requests it serves.
  tcp::acceptor metricsAcceptor;
  asio::steady_timer metricsPause;
  std::set<tcp::socket*> metricsClients;
  uint16_t metricsPort = 0;
  // Connections from each address now (the per-address limit). Any worker.
  std::mutex addressLock;
  std::unordered_map<std::string, int> perAddress;
  // Refusals since the last summary line: a timer on worker 0 writes it a second after
  // the first of them.
  std::array<std::atomic<uint64_t>, kRefusalKinds> refusedSince{};
  std::atomic<bool> refusalPending{false};
  std::mutex refusedAddressLock;
  std::unordered_map<std::string, uint64_t> refusedAddresses;
  asio::steady_timer refusalTimer;

  // Counts one more connection from address; false (nothing counted) when it has its
  // limit already.
  bool TakeAddress(const std::string& address) {
    if (options.maxPerAddress < 1) return true;
    std::lock_guard<std::mutex> hold(addressLock);
    auto [it, added] = perAddress.try_emplace(address, 0);
    if (it->second >= options.maxPerAddress) return false;
    ++it->second;
    return true;
  }
  void GiveAddress(const std::string& address) {
    if (options.maxPerAddress < 1) return;
    std::lock_guard<std::mutex> hold(addressLock);
    auto it = perAddress.find(address);
    if (it != perAddress.end() && --it->second <= 0) perAddress.erase(it);
  }

  // A connection refused (and closed by the caller); counted, and logged in the next
  // summary. Any worker.
  void Refuse(Refusal why, const std::string& address) {
    ++metrics.refused[why];
    ++refusedSince[why];
    ++ended;
    if (why == kRefusedPerAddress) {
      std::lock_guard<std::mutex> hold(refusedAddressLock);
      if (refusedAddresses.size() < kMaxRefusedAddresses || refusedAddresses.count(address)) ++refusedAddresses[address];
    }
    if (!refusalPending.exchange(true)) {
      asio::post(workers[0]->io, [this] {
        if (stopping) {
          LogRefusals();
          return;
        }
        refusalTimer.expires_after(std::chrono::seconds(1));
        refusalTimer.async_wait([this](const asio::error_code&) { LogRefusals(); });
      });
    }
  }

  // "refused 1523 connections in the last second: 1500 at the connection cap of 1000,
  // 23 over the limit of 32 per address (from 2 addresses, most from 10.0.0.5: 20)".
  void LogRefusals() {
    refusalPending = false;
    std::array<uint64_t, kRefusalKinds> counts{};
    uint64_t total = 0;
    for (size_t i = 0; i < kRefusalKinds; ++i) total += counts[i] = refusedSince[i].exchange(0);
    std::unordered_map<std::string, uint64_t> addresses;
    {
      std::lock_guard<std::mutex> hold(refusedAddressLock);
      addresses.swap(refusedAddresses);
    }
    if (total == 0) return;
    std::string text = "refused " + std::to_string(total) + (total == 1 ? " connection" : " connections") +
                       " in the last second:";
    const char* separator = " ";
    if (counts[kRefusedCap] > 0) {
      text += separator + std::to_string(counts[kRefusedCap]) + " at the connection cap of " +
              std::to_string(options.maxConnections);
      separator = ", ";
    }
    if (counts[kRefusedPerAddress] > 0) {
      auto most = std::max_element(addresses.begin(), addresses.end(),
                                   [](const auto& a, const auto& b) { return a.second < b.second; });
      text += separator + std::to_string(counts[kRefusedPerAddress]) + " over the limit of " +
              std::to_string(options.maxPerAddress) + " per address";
      if (most != addresses.end())
        text += " (from " + std::to_string(addresses.size()) + (addresses.size() == 1 ? " address" : " addresses") +
                ", most from " + most->first + ": " + std::to_string(most->second) + ")";
      separator = ", ";
    }
    if (counts[kRefusedProxyHeader] > 0)
      text += separator + std::to_string(counts[kRefusedProxyHeader]) + " without a valid PROXY header";
    log(text);
  }

  // A connection holds its socket and, while it sends, the file: two descriptors. More
  // connections than the descriptor limit leaves room for would be accepted only to fail
  // when their file cannot be opened, so the cap comes down to what fits.
  void FitConnectionsToDescriptors() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return;
    const long own = kOwnDescriptors + kDescriptorsPerWorker * static_cast<long>(workers.size());
    const long fit = std::max(1L, (static_cast<long>(limit.rlim_cur) - own) / 2);
    if (fit >= options.maxConnections) return;
    log("descriptor limit " + std::to_string(limit.rlim_cur) + ": at most " + std::to_string(fit) +
        " connections instead of " + std::to_string(options.maxConnections));
    options.maxConnections = static_cast<int>(fit);
  }

  // Every worker logs; one line at a time, so lines never interleave. Nothing but
  // printable text reaches the sink.
  void log(const std::string& line) {
    std::string text = Printable(line);
    if (options.jsonLog) text = "{\"message\":" + JsonString(text) + "}";
    std::lock_guard<std::mutex> hold(logLock);
    sink(text);
  }

  // The line every connection ends with.
  void LogConnection(const Connection& c) {
    if (!options.jsonLog) {
      log("peer " + c.peer + " patch " + c.patch + ": " + std::to_string(c.files) + " files, " +
          std::to_string(c.bytes) + " bytes, ended: " + c.ended);
      return;
    }
    std::string text = "{\"peer\":" + JsonString(Printable(c.peer)) +
                       ",\"patch\":" + (c.patch == "-" ? std::string("null") : c.patch) +
                       ",\"files\":" + std::to_string(c.files) + ",\"bytes\":" + std::to_string(c.bytes) +
                       ",\"ended\":" + JsonString(Printable(c.ended)) + "}";
    std::lock_guard<std::mutex> hold(logLock);
    sink(text);
  }

  std::shared_ptr<const Catalogue> Snapshot() {
    std::lock_guard<std::mutex> hold(catalogueLock);
    return catalogue;
  }

  void Replace(std::shared_ptr<const Catalogue> next) {
    std::lock_guard<std::mutex> hold(catalogueLock);
    catalogue = std::move(next);
  }

  void LogCatalogue(const Catalogue& c, const std::string& prefix) {
    for (const std::string& p : c.problems) log(prefix + p);
    for (const std::string& w : c.warnings) log(prefix + "warning: " + w);
    log(prefix + Summary(options.root, c));
  }

  void DoRescan() {
    ++rescans;
    std::string error;
    auto loaded = LoadCatalogue(options.root, error);
    if (!loaded) {
      log("rescan failed, keeping the previous catalogue: " + error);
      return;
    }
    Replace(loaded);
    LogCatalogue(*loaded, "rescan: ");
  }

  void DoStop() {
    if (stopping) return;
    stopping = true;
    log("stopping: closing " + std::to_string(active.load()) + " connections");
    asio::error_code ec;
    acceptor.close(ec);
    metricsAcceptor.close(ec);
    metricsPause.cancel();
    for (tcp::socket* m : metricsClients) m->close(ec);
    signals.cancel(ec);
    acceptPause.cancel();
    refusalTimer.cancel();
    LogRefusals();
    // Each worker closes its own connections on its own thread; a connection handed to
    // it before this arrives is already in its set (the hand-over was queued first).
    for (auto& w : workers) {
      asio::post(w->io, [worker = w.get()] {
        worker->stopping = true;
        for (Connection* c : worker->connections) {
          c->stopping = true;
          c->Close();
        }
        worker->keep.reset();
      });
    }
  }

  // The metrics in Prometheus' text format (version 0.0.4).
  std::string MetricsText() {
    std::string out;
    auto family = [&](const char* name, const char* type, const char* help) {
      out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
    };
    auto sample = [&](const std::string& name, const std::string& labels, uint64_t value) {
      out += name + (labels.empty() ? "" : "{" + labels + "}") + " " + std::to_string(value) + "\n";
    };
    family("kespatch_connections_open", "gauge", "Connections being served now.");
    sample("kespatch_connections_open", "", static_cast<uint64_t>(std::max(0, active.load())));
    family("kespatch_connections_accepted", "counter", "Connections taken on (not refused at the accept).");
    sample("kespatch_connections_accepted_total", "", metrics.accepted.load());
    family("kespatch_connections_refused", "counter", "Connections refused, by reason.");
    for (size_t i = 0; i < kRefusalKinds; ++i)
      sample("kespatch_connections_refused_total", std::string("reason=\"") + kRefusalLabels[i] + "\"",
             metrics.refused[i].load());
    family("kespatch_connections_ended", "counter", "Connections ended after being served, by the reason logged.");
    for (size_t i = 0; i < kEndReasons; ++i)
      sample("kespatch_connections_ended_total", std::string("reason=\"") + kEndLabels[i] + "\"",
             metrics.endedBy[i].load());
    family("kespatch_sent_bytes", "counter", "Bytes of file data sent.");
    sample("kespatch_sent_bytes_total", "", metrics.bytes.load());
    family("kespatch_sent_files", "counter", "Files sent and acknowledged by their client.");
    sample("kespatch_sent_files_total", "", metrics.files.load());
    family("kespatch_runs_completed", "counter", "Patch runs that reached their end (OP_PATCH_DONE delivered).");
    sample("kespatch_runs_completed_total", "", metrics.runs.load());
    family("kespatch_clients", "counter", "Clients by the patch number they reported in OP_HELLO.");
    {
      std::lock_guard<std::mutex> hold(metrics.patchLock);
      for (const auto& [patch, count] : metrics.clientsByPatch)
        sample("kespatch_clients_total", "patch=\"" + std::to_string(patch) + "\"", count);
      if (metrics.clientsOtherPatch > 0)
        sample("kespatch_clients_total", "patch=\"other\"", metrics.clientsOtherPatch);
    }
    family("kespatch_rescans", "counter", "Rescans of the patch root, successful or not.");
    sample("kespatch_rescans_total", "", rescans.load());
    std::shared_ptr<const Catalogue> served = Snapshot();
    uint64_t bytes = 0;
    for (const ServedFile& f : served->files) bytes += f.size;
    family("kespatch_catalogue_newest_patch", "gauge", "The highest patch number served (0 for none).");
    sample("kespatch_catalogue_newest_patch", "",
           served->patches.empty() ? 0 : static_cast<uint64_t>(served->patches.back()));
    family("kespatch_catalogue_files", "gauge", "Files served.");
    sample("kespatch_catalogue_files", "", served->files.size());
    family("kespatch_catalogue_bytes", "gauge", "Bytes of the files served.");
    sample("kespatch_catalogue_bytes", "", bytes);
    family("kespatch_catalogue_problems", "gauge", "Entries of the patch root not served, as the last load reported.");
    sample("kespatch_catalogue_problems", "", served->problems.size());
    return out;
  }

  // Serves metrics requests on worker 0, a few at a time; anything but GET /metrics gets 404.
  asio::awaitable<void> MetricsLoop() {
    for (;;) {
      asio::error_code ec;
      tcp::socket socket = co_await metricsAcceptor.async_accept(asio::redirect_error(kUseAwaitable, ec));
      if (stopping || !metricsAcceptor.is_open()) co_return;
      if (ec) {
        metricsPause.expires_after(std::chrono::milliseconds(100));
        co_await metricsPause.async_wait(asio::redirect_error(kUseAwaitable, ec));
        continue;
      }
      if (metricsClients.size() >= static_cast<size_t>(kMaxMetricsClients)) continue;  // closed as it goes
      asio::co_spawn(workers[0]->io, ServeMetrics(std::make_shared<tcp::socket>(std::move(socket))), asio::detached);
    }
  }

  asio::awaitable<void> ServeMetrics(std::shared_ptr<tcp::socket> socket) {
    metricsClients.insert(socket.get());
    asio::steady_timer limit(workers[0]->io);
    limit.expires_after(kMetricsRequestTime);
    limit.async_wait([socket](const asio::error_code& ec) {
      asio::error_code ignored;
      if (!ec) socket->close(ignored);
    });
    std::string request;
    char buffer[1024];
    asio::error_code ec;
    while (request.find("\r\n\r\n") == std::string::npos && request.find("\n\n") == std::string::npos &&
           request.size() < 8192) {
      size_t got = co_await socket->async_read_some(asio::buffer(buffer), asio::redirect_error(kUseAwaitable, ec));
      if (ec) break;
      request.append(buffer, got);
    }
    if (!ec) {
      const bool metricsPath = StartsWith(request, "GET /metrics ") || StartsWith(request, "GET /metrics?");
      const std::string body = metricsPath ? MetricsText() : std::string("not found: GET /metrics\n");
      const std::string response =
          std::string(metricsPath ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.1 404 Not Found\r\n") +
          (metricsPath ? "Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n"
                       : "Content-Type: text/plain; charset=utf-8\r\n") +
          "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
      co_await asio::async_write(*socket, asio::buffer(response), asio::redirect_error(kUseAwaitable, ec));
    }
    limit.cancel();
    socket->shutdown(tcp::socket::shutdown_send, ec);
    socket->close(ec);
    metricsClients.erase(socket.get());
  }

  asio::awaitable<void> WaitSignals() {
    for (;;) {
      asio::error_code ec;
      int number = co_await signals.async_wait(asio::redirect_error(kUseAwaitable, ec));
      if (ec || stopping) co_return;
      if (number == SIGHUP) {
        log("SIGHUP: rescanning the root");
        DoRescan();
      } else {
        log(std::string(number == SIGINT ? "SIGINT" : "SIGTERM") + ": stopping");
        DoStop();
        co_return;
      }
    }
  }

  // Takes every connection waiting in the listen queue at each wake (accept4 on the
  // non-blocking listener) and hands each to the next worker as a bare descriptor: the
  // worker makes the socket itself, so it joins that worker's epoll set from that worker's
  // own thread, and the listener's thread never touches another worker's set. The queue is
  // emptied before the loop waits again (the listener is watched edge-triggered), with a
  // turn for worker 0's connections after every kAcceptBatch.
  // Listens for metrics requests; false with error set when it cannot.
  bool OpenMetrics(std::string& error) {
    asio::error_code ec;
    const asio::ip::address address = asio::ip::make_address(options.metricsAddress, ec);
    if (ec) {
      error = "metrics address " + options.metricsAddress + " is not an IP address";
      return false;
    }
    const tcp::endpoint endpoint(address, options.metricsPort);
    metricsAcceptor.open(endpoint.protocol(), ec);
    if (!ec) metricsAcceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) metricsAcceptor.bind(endpoint, ec);
    if (!ec) metricsAcceptor.listen(16, ec);
    if (ec) {
      error = "cannot listen for metrics on " + PeerText(options.metricsAddress, options.metricsPort) + ": " +
              ec.message();
      asio::error_code ignored;
      metricsAcceptor.close(ignored);
      return false;
    }
    metricsPort = metricsAcceptor.local_endpoint(ec).port();
    log("metrics on http://" + PeerText(address.to_string(), metricsPort) + "/metrics");
    return true;
  }

  asio::awaitable<void> AcceptLoop() {
    asio::error_code ec;
    acceptor.native_non_blocking(true, ec);
    for (;;) {
      co_await acceptor.async_wait(tcp::acceptor::wait_read, asio::redirect_error(kUseAwaitable, ec));
      for (int taken = 0;; ++taken) {
        if (taken == kAcceptBatch) {
          taken = 0;
          co_await asio::post(acceptor.get_executor(), kUseAwaitable);
        }
        if (stopping || !acceptor.is_open()) co_return;
        sockaddr_storage from{};
        socklen_t fromSize = sizeof from;
        Descriptor fd(::accept4(acceptor.native_handle(), reinterpret_cast<sockaddr*>(&from), &fromSize,
                                SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (fd.get() < 0) {
          const int error = errno;
          if (error == EAGAIN || error == EWOULDBLOCK) break;
          if (error == EINTR || error == ECONNABORTED || error == EPROTO) continue;
          log(std::string("accept failed: ") + std::strerror(error));
          // Out of descriptors or memory: give connections a moment to end instead of
          // spinning on a listen queue that cannot be served.
          acceptPause.expires_after(std::chrono::milliseconds(100));
          co_await acceptPause.async_wait(asio::redirect_error(kUseAwaitable, ec));
          continue;
        }
        std::string address, peer;
        DescribePeer(from, fromSize, address, peer);
        // Only this loop adds to active, so it cannot pass the cap between check and add.
        if (active.load() >= options.maxConnections) {
          Refuse(kRefusedCap, address);
          continue;
        }
        // Behind a balancer every connection comes from its address: the player's is
        // known once the PROXY header is read, on the connection's worker.
        if (!options.proxyProtocol) {
          if (!TakeAddress(address)) {
            Refuse(kRefusedPerAddress, address);
            continue;
          }
        } else {
          address.clear();
        }
        ++active;
        ++metrics.accepted;
        Worker& worker = *workers[nextWorker];
        nextWorker = (nextWorker + 1) % workers.size();
        // The connection's first allocations then happen on its worker, in its memory.
        asio::post(worker.io, [this, &worker, fd = std::move(fd), peer = std::move(peer),
                              address = std::move(address), served = Snapshot()]() mutable {
          asio::error_code assigned;
          tcp::socket socket(worker.io);
          socket.assign(protocol, fd.get(), assigned);
          if (assigned) {
            if (!address.empty()) GiveAddress(address);
            --active;
            ++ended;
            log("peer " + peer + ": cannot be served: " + assigned.message());
            return;
          }
          fd.release();
          asio::co_spawn(worker.io,
                         Serve(worker, std::move(socket), std::move(peer), std::move(address), std::move(served)),
                         asio::detached);
        });
      }
    }
  }

  // Closes the socket once the connection's deadline has passed. Sleeps until the deadline
  // it last saw; Arm wakes it when a step brings the deadline closer. A plain handler
  // chain rather than a coroutine: it is the one thing every connection keeps waiting.
  void Watch(std::shared_ptr<Connection> c) {
    Connection& watched = *c;
    watched.watchdog.expires_at(watched.deadline);
    watched.watchdog.async_wait([this, c = std::move(c)](const asio::error_code&) mutable {
      if (!c->socket.is_open()) return;
      if (c->deadline <= SteadyClock::now()) {
        c->timedOut = true;
        asio::error_code ec;
        c->socket.close(ec);
        return;
      }
      Watch(std::move(c));
    });
  }

  // Runs on the connection's worker from its first step to its log line.
  asio::awaitable<void> Serve(Worker& worker, tcp::socket socket, std::string peer, std::string address,
                              std::shared_ptr<const Catalogue> served) {
    auto c = std::make_shared<Connection>(std::move(socket), std::move(peer), std::move(served), HelloLimit());
    c->address = std::move(address);
    if (worker.stopping) {
      // Accepted just before the stop reached this worker.
      c->stopping = true;
      c->Close();
    }
    worker.connections.insert(c.get());
    Watch(c);
    try {
      asio::error_code ec;
      c->socket.set_option(tcp::no_delay(true), ec);
      c->socket.native_non_blocking(true, ec);
      co_await Exchange(*c);
    } catch (const std::exception& e) {
      c->ended = std::string("internal error: ") + e.what();
    }
    c->Close();
    worker.connections.erase(c.get());
    if (!c->address.empty()) GiveAddress(c->address);
    --active;
    if (c->refused) {
      Refuse(*c->refused, c->refusedFrom);
      co_return;
    }
    ++ended;
    const EndReason reason = ReasonOf(c->ended, c->activity);
    ++metrics.endedBy[reason];
    if (reason == kEndDone || reason == kEndDoneWithoutAck) ++metrics.runs;
    LogConnection(*c);
  }

  // The longest a connection may take to send its OP_HELLO (and PROXY header) from its accept.
  std::chrono::milliseconds HelloLimit() const { return std::min(options.helloTimeout, options.idleTimeout); }

  // Arms the step of waiting for what must come within HelloLimit of the accept; a
  // time-out then reports the whole limit.
  void ArmFirst(Connection& c, std::string_view what) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(c.started + HelloLimit() - SteadyClock::now());
    c.Arm(std::max(left, std::chrono::milliseconds(1)), "waiting for ", what);
    c.stepLimit = HelloLimit();
  }

  // Reads the PROXY header the connection must start with, keeps what follows it, and
  // takes the player's address (counted against the per-address limit) as the
  // connection's. False when the connection ends here: ended set, or refused set.
  asio::awaitable<bool> ReadProxyHeader(Connection& c) {
    ArmFirst(c, "the PROXY header");
    std::vector<uint8_t> bytes(kMaxProxyHeader);
    size_t have = 0;
    ProxyHeader header;
    for (;;) {
      asio::error_code ec;
      size_t got = co_await c.socket.async_read_some(asio::buffer(bytes.data() + have, bytes.size() - have),
                                                     asio::redirect_error(kUseAwaitable, ec));
      if (ec) {
        c.ended = c.Describe(ec);
        co_return false;
      }
      have += got;
      header = ParseProxyHeader(bytes.data(), have);
      if (header.state == ProxyHeader::State::NeedMore && have < bytes.size()) continue;
      break;
    }
    if (header.state != ProxyHeader::State::Done) {
      c.refused = kRefusedProxyHeader;
      c.refusedFrom = c.peer;
      co_return false;
    }
    c.pending.assign(reinterpret_cast<const char*>(bytes.data() + header.length), have - header.length);
    // The balancer's own connections (health checks) name no player: they count as its.
    std::string address;
    if (header.hasSource) {
      address = header.address;
      c.peer = PeerText(header.address, header.port);
    } else {
      asio::error_code ec;
      address = c.socket.remote_endpoint(ec).address().to_string();
    }
    if (!TakeAddress(address)) {
      c.refused = kRefusedPerAddress;
      c.refusedFrom = address;
      co_return false;
    }
    c.address = address;
    co_return true;
  }

  // Reads one client packet of size bytes whose first byte must be expected: the packet
  // named, of the file named when there is one. The names outlive the connection's use
  // of them (literals, or names in the connection's catalogue).
  // The first packet (first set) must arrive within HelloLimit of the accept.
  asio::awaitable<bool> ReadPacket(Connection& c, uint8_t* bytes, size_t size, uint8_t expected,
                                   std::string_view packet, std::string_view file = {}, bool first = false) {
    if (first) {
      ArmFirst(c, packet);
    } else if (file.empty()) {
      c.Arm(options.idleTimeout, "waiting for ", packet);
    } else {
      c.Arm(options.idleTimeout, "waiting for ", packet, " of ", file);
    }
    // As much of the packet as has arrived, in one read (or what came with the PROXY
    // header); a wrong opcode is reported at once, without waiting for the rest.
    asio::error_code ec;
    size_t got = 0;
    if (!c.pending.empty()) {
      got = std::min(size, c.pending.size());
      std::memcpy(bytes, c.pending.data(), got);
      c.pending.erase(0, got);
    } else {
      got = co_await c.socket.async_read_some(asio::buffer(bytes, size), asio::redirect_error(kUseAwaitable, ec));
    }
    if (ec) {
      c.ended = c.Describe(ec);
      co_return false;
    }
    if (bytes[0] != expected) {
      c.ended = "protocol error: opcode " + std::to_string(bytes[0]) + " while " + c.activity;
      co_return false;
    }
    if (got < size) {
      co_await asio::async_read(c.socket, asio::buffer(bytes + got, size - got), asio::redirect_error(kUseAwaitable, ec));
      if (ec) {
        c.ended = c.Describe(ec);
        co_return false;
      }
    }
    co_return true;
  }

  // Sends size bytes; what (and the file's name, if any) says what they are.
  asio::awaitable<bool> Write(Connection& c, const uint8_t* bytes, size_t size, std::string_view what,
                              std::string_view file = {}) {
    c.Arm(options.sendTimeout, what, file);
    asio::error_code ec;
    co_await asio::async_write(c.socket, asio::buffer(bytes, size), asio::redirect_error(kUseAwaitable, ec));
    if (ec) {
      c.ended = c.Describe(ec);
      co_return false;
    }
    co_return true;
  }

  // Opens a file to send and takes its size now: it may have changed since the scan.
  static bool OpenToSend(Connection& c, const ServedFile& f, int& fd, uint32_t& size) {
    // Never through a link nor into a FIFO or device swapped in since the scan.
    std::string error;
    fd = OpenInRoot(c.catalogue->root, f.relative, error);
    if (fd < 0) {
      c.ended = "cannot open " + f.path.string() + ": " + error;
      return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_size >= (off_t{1} << 31)) {
      c.ended = "file " + f.path.string() + " is no longer below 2 GiB";
      return false;
    }
    size = static_cast<uint32_t>(st.st_size);
    return true;
  }

  // One file from its header to its acknowledgement. The data goes out by sendfile while
  // the platform takes it, by read and write otherwise. One coroutine for all of it: a
  // connection spends nearly all its time here, and each nested coroutine would keep a
  // frame of its own waiting.
  asio::awaitable<bool> SendFile(Connection& c, const ServedFile& f) {
    int fd = -1;
    uint32_t size = 0;
    bool opened = OpenToSend(c, f, fd, size);
    Descriptor file(fd);
    if (!opened) co_return false;
    {
      std::vector<uint8_t> header = protocol::BuildFileHeader(size, f.patch, f.name);
      if (!co_await Write(c, header.data(), header.size(), "sending the header of ", f.name)) co_return false;
    }
    uint8_t packet[std::max(protocol::kResumeSize, protocol::kFileAckSize)];
    if (!co_await ReadPacket(c, packet, protocol::kResumeSize, OP_RESUME, "OP_RESUME", f.name)) co_return false;
    const uint32_t offset = le::GetU32(&packet[1]);
    if (offset > size) {
      c.ended = "protocol error: resume offset " + std::to_string(offset) + " beyond the " + std::to_string(size) +
                " bytes of " + f.name;
      co_return false;
    }

    off_t position = offset;
    uint64_t sinceYield = 0;
    bool viaSendfile = options.useSendfile;
    std::vector<uint8_t> copy;
    while (static_cast<uint32_t>(position) < size) {
      size_t want = static_cast<size_t>(size - static_cast<uint32_t>(position));
      if (rateCap) {
        if (c.credit == 0) {
          const SteadyClock::time_point turn = rateCap->Reserve(rateCap->Chunk());
          c.credit = rateCap->Chunk();
          const auto now = SteadyClock::now();
          if (turn > now) {
            // Waiting for its turn is no client's fault: the send time-out starts after it.
            c.Arm(std::chrono::ceil<std::chrono::milliseconds>(turn - now) + options.sendTimeout,
                  "waiting for its turn under the rate cap to send ", f.name);
            c.pace.expires_at(turn);
            asio::error_code ec;
            co_await c.pace.async_wait(asio::redirect_error(kUseAwaitable, ec));
            if (!c.socket.is_open()) {
              c.ended = c.Describe(asio::error::operation_aborted);
              co_return false;
            }
          }
        }
        want = std::min<size_t>(want, c.credit);
      }
      c.Arm(options.sendTimeout, "sending ", f.name);
      if (viaSendfile) {
        ssize_t sent = ::sendfile(c.socket.native_handle(), fd, &position, std::min(want, kSendfileChunk));
        if (sent > 0) {
          c.bytes += static_cast<uint64_t>(sent);
          metrics.bytes += static_cast<uint64_t>(sent);
          if (rateCap) c.credit -= static_cast<uint64_t>(sent);
          sinceYield += static_cast<uint64_t>(sent);
          if (sinceYield >= kYieldEvery) {
            sinceYield = 0;
            co_await asio::post(c.socket.get_executor(), kUseAwaitable);
            if (!c.socket.is_open()) {
              c.ended = c.Describe(asio::error::operation_aborted);
              co_return false;
            }
          }
          continue;
        }
        if (sent == 0) {
          c.ended = "file " + f.name + " shrank while it was sent";
          co_return false;
        }
        int error = errno;
        if (error == EINTR) continue;
        if (error == EAGAIN || error == EWOULDBLOCK) {
          sinceYield = 0;
          asio::error_code ec;
          co_await c.socket.async_wait(tcp::socket::wait_write, asio::redirect_error(kUseAwaitable, ec));
          if (ec) {
            c.ended = c.Describe(ec);
            co_return false;
          }
          continue;
        }
        if ((error == EINVAL || error == ENOSYS) && c.socket.is_open()) {
          // This file system or socket cannot do it: copy through user space instead.
          viaSendfile = false;
          continue;
        }
        c.ended = c.Describe(asio::error_code(error, asio::error::get_system_category()));
        co_return false;
      }
      if (copy.empty()) copy.resize(kCopyChunk);
      ssize_t got = ::pread(fd, copy.data(), std::min(want, copy.size()), position);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        c.ended = got == 0 ? "file " + f.name + " shrank while it was sent"
                           : "cannot read " + f.name + ": " + std::strerror(errno);
        co_return false;
      }
      if (!co_await Write(c, copy.data(), static_cast<size_t>(got), "sending ", f.name)) co_return false;
      position += got;
      c.bytes += static_cast<uint64_t>(got);
      metrics.bytes += static_cast<uint64_t>(got);
      if (rateCap) c.credit -= static_cast<uint64_t>(got);
    }
    copy = {};

    auto end = protocol::BuildFileEnd();
    if (!co_await Write(c, end.data(), end.size(), "sending OP_FILE_END of ", f.name)) co_return false;
    if (!co_await ReadPacket(c, packet, protocol::kFileAckSize, OP_FILE_ACK, "OP_FILE_ACK", f.name)) co_return false;
    ++c.files;
    ++metrics.files;
    co_return true;
  }

  asio::awaitable<void> Exchange(Connection& c) {
    if (options.proxyProtocol && !co_await ReadProxyHeader(c)) co_return;
    uint8_t hello[protocol::kHelloSize];
    if (!co_await ReadPacket(c, hello, sizeof hello, OP_HELLO, "OP_HELLO", {}, true)) co_return;
    int32_t reported = 0;
    if (protocol::ParseHello(hello, reported) != protocol::HelloCheck::Ok) {
      c.ended = "protocol error: OP_HELLO without the protocol id pat01";
      co_return;
    }
    c.patch = std::to_string(reported);
    metrics.Hello(reported);
    const Catalogue& served = *c.catalogue;
    for (size_t i = served.FirstAfter(reported); i < served.files.size(); ++i)
      if (!co_await SendFile(c, served.files[i])) co_return;
    if (served.notice) {
      std::vector<uint8_t> notice = protocol::BuildNotice(*served.notice);
      if (!co_await Write(c, notice.data(), notice.size(), "sending OP_NOTICE")) co_return;
    }
    auto done = protocol::BuildPatchDone();
    if (!co_await Write(c, done.data(), done.size(), "sending OP_PATCH_DONE")) co_return;
    uint8_t ack[protocol::kDoneAckSize];
    if (!co_await ReadPacket(c, ack, sizeof ack, OP_DONE_ACK, "OP_DONE_ACK")) {
      // The client queues OP_DONE_ACK and ends its run at once, so the acknowledgement
      // may never leave it. Everything was delivered; only a wrong packet is an error.
      if (c.ended.rfind("protocol error", 0) != 0 && !c.stopping) c.ended = "done without OP_DONE_ACK (" + c.ended + ")";
      co_return;
    }
    c.ended = "done";
  }
};

PatchServer::PatchServer(ServerOptions options, LogSink log)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(log))) {}

PatchServer::~PatchServer() = default;

bool PatchServer::Open(std::string& error) {
  Impl& s = *impl_;
  auto loaded = LoadCatalogue(s.options.root, error);
  if (!loaded) return false;
  s.Replace(loaded);
  s.LogCatalogue(*loaded, "");
  s.FitConnectionsToDescriptors();

  asio::error_code ec;
  tcp::resolver resolver(s.workers[0]->io);
  auto results = resolver.resolve(s.options.listen, std::to_string(s.options.port),
                                  tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec || results.empty()) {
    error = "cannot resolve listen address " + s.options.listen + ": " + ec.message();
    return false;
  }
  tcp::endpoint endpoint = *results.begin();
  s.protocol = endpoint.protocol();
  s.acceptor.open(endpoint.protocol(), ec);
  if (!ec) s.acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) s.acceptor.bind(endpoint, ec);
  if (!ec) s.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    error = "cannot listen on " + s.options.listen + ":" + std::to_string(s.options.port) + ": " + ec.message();
    asio::error_code ignored;
    s.acceptor.close(ignored);
    return false;
  }
  tcp::endpoint bound = s.acceptor.local_endpoint(ec);
  s.port = bound.port();
  if (!s.options.metricsAddress.empty() && !s.OpenMetrics(error)) {
    asio::error_code ignored;
    s.acceptor.close(ignored);
    return false;
  }
  std::string limits = ", at most " + std::to_string(s.options.maxConnections) + " connections";
  if (s.options.maxPerAddress > 0) limits += " and " + std::to_string(s.options.maxPerAddress) + " per address";
  limits += ", " + std::to_string(s.workers.size()) + (s.workers.size() == 1 ? " thread" : " threads") +
            ", idle time-out " + Seconds(s.options.idleTimeout) + ", send time-out " + Seconds(s.options.sendTimeout) +
            ", OP_HELLO within " + Seconds(s.HelloLimit());
  if (s.rateCap) {
    char rate[32];
    std::snprintf(rate, sizeof rate, "%.3g", s.options.maxRateBytes / 1e6);
    limits += std::string(", sending at most ") + rate + " MB/s";
  }
  if (s.options.proxyProtocol) limits += ", PROXY protocol header required";
  s.log("listening on " + bound.address().to_string() + ":" + std::to_string(s.port) + limits);
  asio::co_spawn(s.workers[0]->io, s.AcceptLoop(), asio::detached);
  if (s.metricsAcceptor.is_open()) asio::co_spawn(s.workers[0]->io, s.MetricsLoop(), asio::detached);
  return true;
}

uint16_t PatchServer::Port() const { return impl_->port; }
uint16_t PatchServer::MetricsPort() const { return impl_->metricsPort; }

void PatchServer::HandleSignals() {
  Impl& s = *impl_;
  s.signals.add(SIGINT);
  s.signals.add(SIGTERM);
  s.signals.add(SIGHUP);
  asio::co_spawn(s.workers[0]->io, s.WaitSignals(), asio::detached);
}

bool PatchServer::Run() {
  Impl& s = *impl_;
  std::vector<std::thread> threads;
  for (size_t i = 1; i < s.workers.size(); ++i) {
    try {
      threads.emplace_back([worker = s.workers[i].get()] { worker->io.run(); });
    } catch (const std::system_error& e) {
      // Nothing was accepted yet (that happens on worker 0, below): end cleanly.
      s.log("cannot start worker thread " + std::to_string(i + 1) + " of " + std::to_string(s.workers.size()) +
            ": " + e.what());
      for (size_t j = 1; j <= threads.size(); ++j) s.workers[j]->io.stop();
      for (std::thread& t : threads) t.join();
      return false;
    }
  }
  s.workers[0]->io.run();
  for (std::thread& t : threads) t.join();
  s.log("stopped");
  return true;
}

void PatchServer::Stop() {
  asio::post(impl_->workers[0]->io, [this] { impl_->DoStop(); });
}

void PatchServer::Rescan() {
  asio::post(impl_->workers[0]->io, [this] { impl_->DoRescan(); });
}

int DefaultThreads() { return std::max(1, static_cast<int>(std::thread::hardware_concurrency())); }

int PatchServer::ActiveConnections() const { return impl_->active.load(); }
uint64_t PatchServer::EndedConnections() const { return impl_->ended.load(); }
uint64_t PatchServer::Rescans() const { return impl_->rescans.load(); }

}  // namespace server
