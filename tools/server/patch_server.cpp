#include "patch_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio.hpp>
#include <cerrno>
#include <cstring>
#include <thread>

#include "connection.h"
#include "metrics_endpoint.h"
#include "server_context.h"

namespace server {

using asio::ip::tcp;

namespace {

constexpr auto kUseAwaitable = asio::use_awaitable;
// Descriptors the server keeps for itself (standard streams, the listener, the signal
// pipe, one being accepted, the log and some to spare) and per worker (epoll set, wake-up
// and timer descriptors).
constexpr long kOwnDescriptors = 16;
constexpr long kDescriptorsPerWorker = 3;
// Connections taken from the listen queue at one wake, before the others get a turn.
constexpr int kAcceptBatch = 64;

std::vector<std::unique_ptr<Worker>> MakeWorkers(int count) {
  std::vector<std::unique_ptr<Worker>> made;
  for (int i = 0; i < count; ++i) made.push_back(std::make_unique<Worker>());
  return made;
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

// "300 s", "0.2 s".
std::string SecondsText(std::chrono::milliseconds d) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", static_cast<double>(d.count()) / 1000.0);
  std::string s = text;
  while (s.back() == '0') s.pop_back();
  if (s.back() == '.') s.pop_back();
  return s + " s";
}

}  // namespace

ServerContext::ServerContext(ServerOptions o, ServerLog::Sink sink)
    : options(std::move(o)),
      log(std::move(sink), options.jsonLog),
      workers(MakeWorkers(std::max(1, options.threads))),
      admission(options.maxConnections, options.maxPerAddress),
      rate(options.maxRateBytes > 0 ? std::make_unique<RateSchedule>(options.maxRateBytes) : nullptr),
      catalogues(options.root, workers[0]->io, log, metrics),
      refusals(workers[0]->io, admission, metrics, log) {}

struct PatchServer::Impl {
  Impl(ServerOptions o, LogSink l)
      : s(std::move(o), std::move(l)),
        acceptor(s.Home()),
        signals(s.Home()),
        acceptPause(s.Home()),
        metrics(s.Home(), [this] { return MetricsText(s.metrics, s.admission.Active(), *s.catalogues.Snapshot()); }) {}

  ServerContext s;
  // Worker 0's, touched only on its thread (the one that calls Run).
  tcp::acceptor acceptor;
  tcp protocol = tcp::v4();  // of the listening address
  asio::signal_set signals;
  asio::steady_timer acceptPause;
  MetricsEndpoint metrics;
  bool stopping = false;
  size_t nextWorker = 0;
  uint16_t port = 0;

  // A connection holds its socket and, while it sends, the file: two descriptors. More
  // connections than the descriptor limit leaves room for would be accepted only to fail
  // when their file cannot be opened, so the cap comes down to what fits.
  void FitConnectionsToDescriptors() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return;
    const long own = kOwnDescriptors + kDescriptorsPerWorker * static_cast<long>(s.workers.size());
    const long fit = std::max(1L, (static_cast<long>(limit.rlim_cur) - own) / 2);
    if (fit >= s.options.maxConnections) return;
    s.log.Line("descriptor limit " + std::to_string(limit.rlim_cur) + ": at most " + std::to_string(fit) +
               " connections instead of " + std::to_string(s.options.maxConnections));
    s.options.maxConnections = static_cast<int>(fit);
    s.admission.SetCap(static_cast<int>(fit));
  }

  void DoStop() {
    if (stopping) return;
    stopping = true;
    s.log.Line("stopping: closing " + std::to_string(s.admission.Active()) + " connections");
    asio::error_code ec;
    acceptor.close(ec);
    metrics.Stop();
    signals.cancel(ec);
    acceptPause.cancel();
    s.catalogues.Stop();
    s.refusals.Stop();
    // Each worker closes its own connections on its own thread; a connection handed to
    // it before this arrives is already in its set (the hand-over was queued first).
    for (auto& w : s.workers) {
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

  asio::awaitable<void> WaitSignals() {
    for (;;) {
      asio::error_code ec;
      int number = co_await signals.async_wait(asio::redirect_error(kUseAwaitable, ec));
      if (ec || stopping) co_return;
      if (number == SIGHUP) {
        s.log.Line("SIGHUP: rescanning the root");
        s.catalogues.Rescan();
      } else {
        s.log.Line(std::string(number == SIGINT ? "SIGINT" : "SIGTERM") + ": stopping");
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
        const int fd = ::accept4(acceptor.native_handle(), reinterpret_cast<sockaddr*>(&from), &fromSize,
                                 SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
          const int error = errno;
          if (error == EAGAIN || error == EWOULDBLOCK) break;
          if (error == EINTR || error == ECONNABORTED || error == EPROTO) continue;
          s.log.Line(std::string("accept failed: ") + std::strerror(error));
          // Out of descriptors or memory: give connections a moment to end instead of
          // spinning on a listen queue that cannot be served.
          acceptPause.expires_after(std::chrono::milliseconds(100));
          co_await acceptPause.async_wait(asio::redirect_error(kUseAwaitable, ec));
          continue;
        }
        std::string address, peer;
        DescribePeer(from, fromSize, address, peer);
        if (!Admit(fd, address)) continue;
        ++s.metrics.accepted;
        Worker& worker = *s.workers[nextWorker];
        nextWorker = (nextWorker + 1) % s.workers.size();
        // The connection's first allocations then happen on its worker, in its memory.
        asio::post(worker.io, [this, &worker, fd, peer = std::move(peer), key = std::move(address),
                               served = s.catalogues.Snapshot()]() mutable {
          asio::error_code assigned;
          tcp::socket socket(worker.io);
          socket.assign(protocol, fd, assigned);
          if (assigned) {
            ::close(fd);
            if (!key.empty()) s.admission.GiveAddress(key);
            s.admission.GiveSlot();
            ++s.ended;
            s.log.Line("peer " + peer + ": cannot be served: " + assigned.message());
            return;
          }
          asio::co_spawn(
              worker.io,
              ServeConnection(s, worker, std::move(socket), std::move(peer), std::move(key), std::move(served)),
              asio::detached);
        });
      }
    }
  }

  // Takes the slot (and, without a balancer, the address's share) of a new connection;
  // false, the connection closed and refused, when there is none. address becomes the key
  // held, or empty when the PROXY header will tell the player's.
  bool Admit(int fd, std::string& address) {
    std::optional<Refusal> refused;
    if (!s.admission.TakeSlot()) {
      refused = Refusal::kCap;
    } else if (!s.options.proxyProtocol) {
      address = AddressKey(address);
      if (!s.admission.TakeAddress(address)) {
        s.admission.GiveSlot();
        refused = Refusal::kPerAddress;
      }
    } else {
      // Behind a balancer every connection comes from its address: the player's is
      // known once the PROXY header is read, on the connection's worker.
      address.clear();
    }
    if (!refused) return true;
    ::close(fd);
    ++s.ended;
    s.refusals.Refuse(*refused, AddressKey(address));
    return false;
  }
};

PatchServer::PatchServer(ServerOptions options, LogSink log)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(log))) {}

PatchServer::~PatchServer() = default;

bool PatchServer::Open(std::string& error) {
  Impl& i = *impl_;
  ServerContext& s = i.s;
  if (!s.catalogues.Load(error)) return false;
  i.FitConnectionsToDescriptors();

  asio::error_code ec;
  tcp::resolver resolver(s.Home());
  auto results = resolver.resolve(s.options.listen, std::to_string(s.options.port),
                                  tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec || results.empty()) {
    error = "cannot resolve listen address " + s.options.listen + ": " + ec.message();
    return false;
  }
  tcp::endpoint endpoint = *results.begin();
  i.protocol = endpoint.protocol();
  i.acceptor.open(endpoint.protocol(), ec);
  if (!ec) i.acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) i.acceptor.bind(endpoint, ec);
  if (!ec) i.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    error = "cannot listen on " + s.options.listen + ":" + std::to_string(s.options.port) + ": " + ec.message();
    asio::error_code ignored;
    i.acceptor.close(ignored);
    return false;
  }
  tcp::endpoint bound = i.acceptor.local_endpoint(ec);
  i.port = bound.port();
  if (!s.options.metricsAddress.empty()) {
    std::string url;
    if (!i.metrics.Open(s.options.metricsAddress, s.options.metricsPort, url, error)) {
      asio::error_code ignored;
      i.acceptor.close(ignored);
      return false;
    }
    s.log.Line("metrics on " + url);
  }
  std::string limits = ", at most " + std::to_string(s.options.maxConnections) + " connections";
  if (s.options.maxPerAddress > 0) {
    limits += " and " + std::to_string(s.options.maxPerAddress) + " per address";
  } else if (s.options.maxPerAddress == 0) {
    limits += " shared fairly between addresses";
  }
  limits += ", " + std::to_string(s.workers.size()) + (s.workers.size() == 1 ? " thread" : " threads") +
            ", idle time-out " + SecondsText(s.options.idleTimeout) + ", send time-out " +
            SecondsText(s.options.sendTimeout) + ", OP_HELLO within " + SecondsText(s.HelloLimit()) +
            ", first OP_RESUME within " + SecondsText(s.FirstResumeLimit());
  if (s.rate) {
    char rate[32];
    std::snprintf(rate, sizeof rate, "%.3g", s.options.maxRateBytes / 1e6);
    limits += std::string(", sending at most ") + rate + " MB/s";
  }
  if (s.options.proxyProtocol) limits += ", PROXY protocol header required";
  s.log.Line("listening on " + bound.address().to_string() + ":" + std::to_string(i.port) + limits);
  asio::co_spawn(s.Home(), i.AcceptLoop(), asio::detached);
  if (i.metrics.IsOpen()) i.metrics.Start();
  return true;
}

uint16_t PatchServer::Port() const { return impl_->port; }
uint16_t PatchServer::MetricsPort() const { return impl_->metrics.Port(); }

void PatchServer::HandleSignals() {
  Impl& i = *impl_;
  i.signals.add(SIGINT);
  i.signals.add(SIGTERM);
  i.signals.add(SIGHUP);
  asio::co_spawn(i.s.Home(), i.WaitSignals(), asio::detached);
}

bool PatchServer::Run() {
  ServerContext& s = impl_->s;
  std::vector<std::thread> threads;
  for (size_t i = 1; i < s.workers.size(); ++i) {
    try {
      threads.emplace_back([worker = s.workers[i].get()] { worker->io.run(); });
    } catch (const std::system_error& e) {
      // Nothing was accepted yet (that happens on worker 0, below): end cleanly.
      s.log.Line("cannot start worker thread " + std::to_string(i + 1) + " of " + std::to_string(s.workers.size()) +
                 ": " + e.what());
      for (size_t j = 1; j <= threads.size(); ++j) s.workers[j]->io.stop();
      for (std::thread& t : threads) t.join();
      return false;
    }
  }
  s.Home().run();
  for (std::thread& t : threads) t.join();
  s.catalogues.Join();
  s.log.Line("stopped");
  return true;
}

void PatchServer::Stop() {
  asio::post(impl_->s.Home(), [this] { impl_->DoStop(); });
}

void PatchServer::Rescan() {
  asio::post(impl_->s.Home(), [this] { impl_->s.catalogues.Rescan(); });
}

int DefaultThreads() { return std::max(1, static_cast<int>(std::thread::hardware_concurrency())); }

int PatchServer::ActiveConnections() const { return impl_->s.admission.Active(); }
uint64_t PatchServer::EndedConnections() const { return impl_->s.ended.load(); }
uint64_t PatchServer::Rescans() const { return impl_->s.metrics.rescans.load(); }

}  // namespace server
