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
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "root/catalogue.h"
#include "protocol/server_packets.h"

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

// "127.0.0.1:50312", "[::1]:50312": the peer as accept reported it.
std::string PeerText(const sockaddr_storage& from, socklen_t size) {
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
    return std::string("[") + host + "]:" + std::to_string(port);
  } else {
    return "unknown peer";
  }
  return std::string(host) + ":" + std::to_string(port);
}

std::string Summary(const std::filesystem::path& root, const Catalogue& c) {
  uint64_t bytes = 0;
  for (const ServedFile& f : c.files) bytes += f.size;
  std::string text = "root " + root.string() + ": " + std::to_string(c.patches.size()) + " patches";
  if (!c.patches.empty())
    text += " (" + std::to_string(c.patches.front()) + " to " + std::to_string(c.patches.back()) + ")";
  text += ", " + std::to_string(c.files.size()) + " files, " + std::to_string(bytes) + " bytes, ";
  text += c.notice ? "notice of " + std::to_string(c.notice->size()) + " bytes" : std::string("no notice");
  if (!c.problems.empty()) text += ", " + std::to_string(c.problems.size()) + " entries not served";
  return text;
}

}  // namespace

// The state of one client connection. Touched only on its worker's thread.
struct Connection {
  Connection(tcp::socket s, std::string from, std::shared_ptr<const Catalogue> c, std::chrono::milliseconds firstLimit)
      : socket(std::move(s)),
        watchdog(socket.get_executor(), SteadyClock::time_point::max()),
        deadline(SteadyClock::now() + firstLimit),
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
  SteadyClock::time_point deadline;
  std::chrono::milliseconds stepLimit{0};
  std::string activity = "starting";
  std::shared_ptr<const Catalogue> catalogue;
  std::string peer;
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
        acceptPause(workers[0]->io) {}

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

  // Every worker logs; one line at a time, so lines never interleave.
  void log(const std::string& line) {
    std::lock_guard<std::mutex> hold(logLock);
    sink(line);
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
    signals.cancel(ec);
    acceptPause.cancel();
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
        std::string peer = PeerText(from, fromSize);
        // Only this loop adds to active, so it cannot pass the cap between check and add.
        if (active.load() >= options.maxConnections) {
          log("peer " + peer + ": refused, connection cap of " + std::to_string(options.maxConnections) +
              " reached");
          ++ended;
          continue;
        }
        ++active;
        Worker& worker = *workers[nextWorker];
        nextWorker = (nextWorker + 1) % workers.size();
        // The connection's first allocations then happen on its worker, in its memory.
        asio::post(worker.io, [this, &worker, fd = std::move(fd), peer = std::move(peer),
                              served = Snapshot()]() mutable {
          asio::error_code assigned;
          tcp::socket socket(worker.io);
          socket.assign(protocol, fd.get(), assigned);
          if (assigned) {
            --active;
            ++ended;
            log("peer " + peer + ": cannot be served: " + assigned.message());
            return;
          }
          fd.release();
          asio::co_spawn(worker.io, Serve(worker, std::move(socket), std::move(peer), std::move(served)),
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
  asio::awaitable<void> Serve(Worker& worker, tcp::socket socket, std::string peer,
                              std::shared_ptr<const Catalogue> served) {
    auto c = std::make_shared<Connection>(std::move(socket), std::move(peer), std::move(served), options.idleTimeout);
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
    --active;
    ++ended;
    log("peer " + c->peer + " patch " + c->patch + ": " + std::to_string(c->files) + " files, " +
        std::to_string(c->bytes) + " bytes, ended: " + c->ended);
  }

  // Reads one client packet of size bytes whose first byte must be expected: the packet
  // named, of the file named when there is one. The names outlive the connection's use
  // of them (literals, or names in the connection's catalogue).
  asio::awaitable<bool> ReadPacket(Connection& c, uint8_t* bytes, size_t size, uint8_t expected,
                                   std::string_view packet, std::string_view file = {}) {
    if (file.empty()) {
      c.Arm(options.idleTimeout, "waiting for ", packet);
    } else {
      c.Arm(options.idleTimeout, "waiting for ", packet, " of ", file);
    }
    // As much of the packet as has arrived, in one read; a wrong opcode is reported at
    // once, without waiting for the rest.
    asio::error_code ec;
    size_t got = co_await c.socket.async_read_some(asio::buffer(bytes, size), asio::redirect_error(kUseAwaitable, ec));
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
    fd = ::open(f.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      c.ended = "cannot open " + f.path.string() + ": " + std::strerror(errno);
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
      c.Arm(options.sendTimeout, "sending ", f.name);
      if (viaSendfile) {
        ssize_t sent = ::sendfile(c.socket.native_handle(), fd, &position, std::min(want, kSendfileChunk));
        if (sent > 0) {
          c.bytes += static_cast<uint64_t>(sent);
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
    }
    copy = {};

    auto end = protocol::BuildFileEnd();
    if (!co_await Write(c, end.data(), end.size(), "sending OP_FILE_END of ", f.name)) co_return false;
    if (!co_await ReadPacket(c, packet, protocol::kFileAckSize, OP_FILE_ACK, "OP_FILE_ACK", f.name)) co_return false;
    ++c.files;
    co_return true;
  }

  asio::awaitable<void> Exchange(Connection& c) {
    uint8_t hello[protocol::kHelloSize];
    if (!co_await ReadPacket(c, hello, sizeof hello, OP_HELLO, "OP_HELLO")) co_return;
    int32_t reported = 0;
    if (protocol::ParseHello(hello, reported) != protocol::HelloCheck::Ok) {
      c.ended = "protocol error: OP_HELLO without the protocol id pat01";
      co_return;
    }
    c.patch = std::to_string(reported);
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
  s.log("listening on " + bound.address().to_string() + ":" + std::to_string(s.port) + ", at most " +
        std::to_string(s.options.maxConnections) + " connections, " + std::to_string(s.workers.size()) +
        (s.workers.size() == 1 ? " thread" : " threads") + ", idle time-out " + Seconds(s.options.idleTimeout) +
        ", send time-out " + Seconds(s.options.sendTimeout));
  asio::co_spawn(s.workers[0]->io, s.AcceptLoop(), asio::detached);
  return true;
}

uint16_t PatchServer::Port() const { return impl_->port; }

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
