#include "connection.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "protocol/server_packets.h"
#include "proxy_header.h"
#include "root/printable.h"
#include "server_context.h"

namespace server {

using asio::ip::tcp;
using Clock = Connection::Clock;
using Step = Connection::Step;

namespace {

constexpr auto kUseAwaitable = asio::use_awaitable;
// One sendfile call moves at most this much; a connection yields to the others after
// kYieldEvery bytes sent in a row, so one fast client cannot hold its worker thread.
constexpr size_t kSendfileChunk = size_t{1} << 20;
constexpr uint64_t kYieldEvery = uint64_t{8} << 20;
constexpr size_t kCopyChunk = size_t{64} << 10;

// A descriptor closed when its holder goes.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }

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

// A connection counted among its address's senders under the rate cap while it sends a
// file's data.
class Sending {
 public:
  Sending(RateSchedule* rate, const std::string& key) : rate_(rate), key_(key) {
    if (rate_) rate_->Join(key_);
  }
  Sending(const Sending&) = delete;
  Sending& operator=(const Sending&) = delete;
  ~Sending() {
    if (rate_) rate_->Leave(key_);
  }

 private:
  RateSchedule* rate_;
  const std::string& key_;
};

}  // namespace

Connection::Connection(tcp::socket s, std::string from, std::shared_ptr<const patchroot::Catalogue> c,
                       std::chrono::milliseconds firstLimit)
    : socket(std::move(s)),
      watchdog(socket.get_executor(), Clock::time_point::max()),
      pace(socket.get_executor()),
      started(Clock::now()),
      deadline(started + firstLimit),
      catalogue(std::move(c)),
      peer(std::move(from)) {}

void Connection::Close() {
  asio::error_code ec;
  socket.close(ec);
  watchdog.cancel();
  pace.cancel();
}

void Connection::Fail(const asio::error_code& ec) {
  if (stopping) return End(EndReason::kServerStopping, "server stopping");
  if (timedOut) {
    switch (step) {
      case Step::kSending:
        return End(EndReason::kSlowClient,
                   "slow client: took nothing for " + Seconds(stepLimit) + " while " + activity);
      case Step::kFirst:
        return End(EndReason::kNoHello, "timed out after " + Seconds(stepLimit) + " " + activity);
      case Step::kFirstResume:
        return End(EndReason::kNoResume, "timed out after " + Seconds(stepLimit) + " " + activity);
      case Step::kWaiting:
        return End(EndReason::kTimedOut, "timed out after " + Seconds(stepLimit) + " " + activity);
    }
  }
  // A connection that ends before a byte of the patch protocol is a balancer's or a
  // monitor's check: counted, not logged.
  const bool check = received == 0 && files == 0;
  if (ec == asio::error::eof)
    return End(check ? EndReason::kHealthCheck : EndReason::kClientClosed,
               "client closed the connection while " + activity);
  if (ec == asio::error::connection_reset || ec == asio::error::broken_pipe)
    return End(check ? EndReason::kHealthCheck : EndReason::kClientGone,
               "client went away while " + activity + " (" + ec.message() + ")");
  End(EndReason::kOther, ec.message() + " while " + activity);
}

namespace {

// One connection's exchange; lives in the frame of ServeConnection.
struct Exchange {
  ServerContext& s;
  Connection& c;

  // Arms the step of waiting for what must come within HelloLimit of the accept; a
  // time-out then reports the whole limit.
  template <typename... What>
  void ArmFirst(const What&... what) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(c.started + s.HelloLimit() - Clock::now());
    c.Arm(Step::kFirst, std::max(left, std::chrono::milliseconds(1)), "waiting for ", what...);
    c.stepLimit = s.HelloLimit();
  }

  // Reads the PROXY header the connection must start with, keeps what follows it, and
  // takes the player's address (counted against its share) as the connection's. False
  // when the connection ends here: ended set, or refused set.
  asio::awaitable<bool> ReadProxyHeader() {
    ArmFirst("the PROXY header");
    std::vector<uint8_t> bytes(kMaxProxyHeader);
    size_t have = 0;
    ProxyHeader header;
    for (;;) {
      asio::error_code ec;
      size_t got = co_await c.socket.async_read_some(asio::buffer(bytes.data() + have, bytes.size() - have),
                                                     asio::redirect_error(kUseAwaitable, ec));
      if (ec) {
        c.Fail(ec);
        co_return false;
      }
      have += got;
      header = ParseProxyHeader(bytes.data(), have);
      if (header.state == ProxyHeader::State::NeedMore && have < bytes.size()) continue;
      break;
    }
    if (header.state != ProxyHeader::State::Done) {
      c.refused = Refusal::kProxyHeader;
      c.refusedFrom = c.peer;
      co_return false;
    }
    c.pending.assign(reinterpret_cast<const char*>(bytes.data() + header.length), have - header.length);
    c.received = c.pending.size();
    // The balancer's own connections (health checks) name no player: they count as its.
    std::string address;
    if (header.hasSource) {
      address = header.address;
      c.peer = PeerText(header.address, header.port);
    } else {
      asio::error_code ec;
      address = c.socket.remote_endpoint(ec).address().to_string();
    }
    const std::string key = AddressKey(address);
    if (!s.admission.TakeAddress(key)) {
      c.refused = Refusal::kPerAddress;
      c.refusedFrom = key;
      co_return false;
    }
    c.address = key;
    co_return true;
  }

  // Reads one client packet of size bytes whose first byte must be expected, in the step
  // kind (with its time-out), described by the parts of what.
  template <typename... What>
  asio::awaitable<bool> ReadPacket(uint8_t* bytes, size_t size, uint8_t expected, Step kind, const What&... what) {
    if (kind == Step::kFirst) {
      ArmFirst(what...);
    } else {
      c.Arm(kind, kind == Step::kFirstResume ? s.FirstResumeLimit() : s.options.idleTimeout, "waiting for ", what...);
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
      c.received += got;
    }
    if (ec) {
      c.Fail(ec);
      co_return false;
    }
    if (bytes[0] != expected) {
      c.End(EndReason::kProtocolError, "protocol error: opcode " + std::to_string(bytes[0]) + " while " + c.activity);
      co_return false;
    }
    if (got < size) {
      co_await asio::async_read(c.socket, asio::buffer(bytes + got, size - got),
                                asio::redirect_error(kUseAwaitable, ec));
      if (ec) {
        c.Fail(ec);
        co_return false;
      }
      c.received += size - got;
    }
    co_return true;
  }

  // Sends size bytes; the parts of what say what they are.
  template <typename... What>
  asio::awaitable<bool> Write(const uint8_t* bytes, size_t size, const What&... what) {
    c.Arm(Step::kSending, s.options.sendTimeout, what...);
    asio::error_code ec;
    co_await asio::async_write(c.socket, asio::buffer(bytes, size), asio::redirect_error(kUseAwaitable, ec));
    if (ec) {
      c.Fail(ec);
      co_return false;
    }
    co_return true;
  }

  // Opens a file to send: never through a link nor into a FIFO or device swapped in since
  // the scan, and only the file the catalogue promised (the same file, size and time).
  bool OpenToSend(const patchroot::ServedFile& f, int& fd) {
    std::string error;
    fd = patchroot::OpenInRoot(c.catalogue->root, f.relative, error);
    if (fd < 0) {
      c.End(EndReason::kFileError, "cannot open " + c.shown + ": " + error);
      return false;
    }
    patchroot::FileStamp now;
    if (!patchroot::StampOf(fd, now)) {
      c.End(EndReason::kFileError, "cannot read " + c.shown + ": " + std::strerror(errno));
      return false;
    }
    if (!(now == f.stamp)) {
      c.End(EndReason::kFileChanged,
            "file " + c.shown + " changed since the catalogue was read (rescan to serve the new one)");
      return false;
    }
    return true;
  }

  // One file from its header to its acknowledgement. The data goes out by sendfile while
  // the platform takes it, by read and write otherwise. One coroutine for all of it: a
  // connection spends nearly all its time here, and each nested coroutine would keep a
  // frame of its own waiting.
  asio::awaitable<bool> SendFile(const patchroot::ServedFile& f) {
    c.file = f.name;
    c.shown = patchroot::OperatorText(f.name);
    int fd = -1;
    const bool opened = OpenToSend(f, fd);
    Descriptor file(fd);
    if (!opened) co_return false;
    const uint32_t size = f.size;
    {
      std::vector<uint8_t> header = protocol::BuildFileHeader(size, f.patch, f.name);
      if (!co_await Write(header.data(), header.size(), "sending the header of ", c.shown)) co_return false;
    }
    uint8_t packet[std::max(protocol::kResumeSize, protocol::kFileAckSize)];
    const Step resumeStep = c.files == 0 ? Step::kFirstResume : Step::kWaiting;
    if (!co_await ReadPacket(packet, protocol::kResumeSize, OP_RESUME, resumeStep, "OP_RESUME of ", c.shown))
      co_return false;
    const uint32_t offset = protocol::ReadResumeOffset(packet);
    if (offset > size) {
      c.End(EndReason::kProtocolError, "protocol error: resume offset " + std::to_string(offset) + " beyond the " +
                                           std::to_string(size) + " bytes of " + c.shown);
      co_return false;
    }
    // The data and the OP_FILE_END behind it leave in full segments, the end in the last:
    // a small file is one segment and one read for the client (which under Wine is a
    // trip through Wine's server), not two. Uncorking sends what is held at once.
    SetCork(true);
    if (!co_await SendData(fd, offset, size)) co_return false;
    auto end = protocol::BuildFileEnd();
    if (!co_await Write(end.data(), end.size(), "sending OP_FILE_END of ", c.shown)) co_return false;
    SetCork(false);
    if (!co_await ReadPacket(packet, protocol::kFileAckSize, OP_FILE_ACK, Step::kWaiting, "OP_FILE_ACK of ", c.shown))
      co_return false;
    ++c.files;
    ++s.metrics.files;
    co_return true;
  }

  // Holds partial segments back (on) or sends them at once (off); a socket that refuses
  // only sends the end in a segment of its own.
  void SetCork(bool on) {
    const int value = on ? 1 : 0;
    ::setsockopt(c.socket.native_handle(), IPPROTO_TCP, TCP_CORK, &value, sizeof value);
  }

  // Waits for the connection's next turn under the rate cap when its credit is spent.
  asio::awaitable<bool> AwaitTurn() {
    if (c.credit > 0) co_return true;
    Clock::time_point turn;
    c.credit = s.rate->Reserve(c.address, turn);
    const auto now = Clock::now();
    if (turn <= now) co_return true;
    // Waiting for its turn is no client's fault: the send time-out starts after it.
    c.Arm(Step::kSending, std::chrono::ceil<std::chrono::milliseconds>(turn - now) + s.options.sendTimeout,
          "waiting for its turn under the rate cap to send ", c.shown);
    c.pace.expires_at(turn);
    asio::error_code ec;
    co_await c.pace.async_wait(asio::redirect_error(kUseAwaitable, ec));
    if (!c.socket.is_open()) {
      c.Fail(asio::error::operation_aborted);
      co_return false;
    }
    co_return true;
  }

  void Sent(uint64_t n) {
    c.bytes += n;
    s.metrics.bytes += n;
    if (s.rate) c.credit -= n;
  }

  // What one sendfile call leaves the sending loop to do.
  enum class SendfileTurn { kGoOn, kUnsupported, kEnded };

  // One sendfile call of up to want bytes from position, with the wait or the yield it
  // asks for. kEnded: the connection was ended here; kUnsupported: this file system or
  // socket cannot do it, and the bytes go through user space instead.
  asio::awaitable<SendfileTurn> SendfileOnce(int fd, off_t& position, size_t want, uint64_t& sinceYield) {
    ssize_t sent = ::sendfile(c.socket.native_handle(), fd, &position, want);
    if (sent > 0) {
      Sent(static_cast<uint64_t>(sent));
      sinceYield += static_cast<uint64_t>(sent);
      if (sinceYield >= kYieldEvery) {
        sinceYield = 0;
        co_await asio::post(c.socket.get_executor(), kUseAwaitable);
        if (!c.socket.is_open()) {
          c.Fail(asio::error::operation_aborted);
          co_return SendfileTurn::kEnded;
        }
      }
      co_return SendfileTurn::kGoOn;
    }
    if (sent == 0) {
      c.End(EndReason::kFileChanged, "file " + c.shown + " shrank while it was sent");
      co_return SendfileTurn::kEnded;
    }
    const int error = errno;
    if (error == EINTR) co_return SendfileTurn::kGoOn;
    if (error == EAGAIN || error == EWOULDBLOCK) {
      sinceYield = 0;
      asio::error_code ec;
      co_await c.socket.async_wait(tcp::socket::wait_write, asio::redirect_error(kUseAwaitable, ec));
      if (ec) {
        c.Fail(ec);
        co_return SendfileTurn::kEnded;
      }
      co_return SendfileTurn::kGoOn;
    }
    if ((error == EINVAL || error == ENOSYS) && c.socket.is_open()) co_return SendfileTurn::kUnsupported;
    c.Fail(asio::error_code(error, asio::error::get_system_category()));
    co_return SendfileTurn::kEnded;
  }

  // The file's bytes from offset to size.
  asio::awaitable<bool> SendData(int fd, uint32_t offset, uint32_t size) {
    Sending sending(s.rate.get(), c.address);
    off_t position = offset;
    uint64_t sinceYield = 0;
    bool viaSendfile = s.options.useSendfile;
    std::vector<uint8_t> copy;
    while (static_cast<uint32_t>(position) < size) {
      size_t want = static_cast<size_t>(size - static_cast<uint32_t>(position));
      if (s.rate) {
        if (!co_await AwaitTurn()) co_return false;
        want = std::min<size_t>(want, c.credit);
      }
      c.Arm(Step::kSending, s.options.sendTimeout, "sending ", c.shown);
      if (viaSendfile) {
        const SendfileTurn turn = co_await SendfileOnce(fd, position, std::min(want, kSendfileChunk), sinceYield);
        if (turn == SendfileTurn::kEnded) co_return false;
        viaSendfile = turn != SendfileTurn::kUnsupported;
        continue;
      }
      if (copy.empty()) copy.resize(kCopyChunk);
      ssize_t got = ::pread(fd, copy.data(), std::min(want, copy.size()), position);
      if (got < 0 && errno == EINTR) continue;
      if (got == 0) {
        c.End(EndReason::kFileChanged, "file " + c.shown + " shrank while it was sent");
        co_return false;
      }
      if (got < 0) {
        c.End(EndReason::kFileError, "cannot read " + c.shown + ": " + std::strerror(errno));
        co_return false;
      }
      if (!co_await Write(copy.data(), static_cast<size_t>(got), "sending ", c.shown)) co_return false;
      position += got;
      Sent(static_cast<uint64_t>(got));
    }
    co_return true;
  }

  asio::awaitable<void> Run() {
    if (s.options.proxyProtocol && !co_await ReadProxyHeader()) co_return;
    uint8_t hello[protocol::kHelloSize];
    if (!co_await ReadPacket(hello, sizeof hello, OP_HELLO, Step::kFirst, "OP_HELLO")) co_return;
    int32_t reported = 0;
    if (protocol::ParseHello(hello, reported) != protocol::HelloCheck::Ok) {
      c.End(EndReason::kProtocolError, "protocol error: OP_HELLO without the protocol id pat01");
      co_return;
    }
    c.patch = std::to_string(reported);
    s.metrics.Hello(reported);
    const patchroot::Catalogue& served = *c.catalogue;
    for (size_t i = served.FirstAfter(reported); i < served.files.size(); ++i)
      if (!co_await SendFile(served.files[i])) co_return;
    c.file.clear();
    if (served.notice) {
      std::vector<uint8_t> notice = protocol::BuildNotice(*served.notice);
      if (!co_await Write(notice.data(), notice.size(), "sending OP_NOTICE")) co_return;
    }
    auto done = protocol::BuildPatchDone();
    if (!co_await Write(done.data(), done.size(), "sending OP_PATCH_DONE")) co_return;
    uint8_t ack[protocol::kDoneAckSize];
    if (!co_await ReadPacket(ack, sizeof ack, OP_DONE_ACK, Step::kWaiting, "OP_DONE_ACK")) {
      // The client queues OP_DONE_ACK and ends its run at once, so the acknowledgement
      // may never leave it. Everything was delivered; only a wrong packet is an error.
      if (c.reason != EndReason::kProtocolError && c.reason != EndReason::kServerStopping)
        c.End(EndReason::kDoneWithoutAck, "done without OP_DONE_ACK (" + c.ended + ")");
      co_return;
    }
    c.End(EndReason::kDone, "done");
  }
};

// Closes the socket once the connection's deadline has passed. Sleeps until the deadline
// it last saw; Arm wakes it when a step brings the deadline closer. A plain handler
// chain rather than a coroutine: it is the one thing every connection keeps waiting.
void Watch(std::shared_ptr<Connection> c) {
  Connection& watched = *c;
  watched.watchdog.expires_at(watched.deadline);
  watched.watchdog.async_wait([c = std::move(c)](const asio::error_code&) mutable {
    if (!c->socket.is_open()) return;
    if (c->deadline <= Clock::now()) {
      c->timedOut = true;
      asio::error_code ec;
      c->socket.close(ec);
      return;
    }
    Watch(std::move(c));
  });
}

}  // namespace

asio::awaitable<void> ServeConnection(ServerContext& s, Worker& worker, tcp::socket socket, std::string peer,
                                      std::string address, std::shared_ptr<const patchroot::Catalogue> served) {
  auto c = std::make_shared<Connection>(std::move(socket), std::move(peer), std::move(served), s.HelloLimit());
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
    Exchange exchange{s, *c};
    co_await exchange.Run();
  } catch (const std::exception& e) {
    c->End(EndReason::kInternalError, std::string("internal error: ") + e.what());
  }
  c->Close();
  worker.connections.erase(c.get());
  if (!c->address.empty()) s.admission.GiveAddress(c->address);
  s.admission.GiveSlot();
  ++s.ended;
  if (c->refused) {
    s.refusals.Refuse(*c->refused, c->refusedFrom);
    co_return;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - c->started).count();
  s.metrics.Ended(c->reason, seconds, c->bytes);
  if (KindOf(c->reason).logged)
    s.log.Connection(ConnectionLine{c->peer, c->patch, c->files, c->bytes, c->ended, c->file});
}

}  // namespace server
