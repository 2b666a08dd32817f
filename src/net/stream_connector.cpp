// The connection attempts of a run: resolve the host, try its addresses in turn, open the
// stream on the first that connects, pump.
#include "net/stream_connector.h"

#include <cstdio>

#include "net/sync_stream.h"

namespace {
constexpr uint16_t kWinsockVersion = 0x0202;
constexpr uint32_t kPollMs = 10;
constexpr const char* kErrorLogName = "syncstream_error.txt";

// One line appended to the stream's error log, as the pump writes its own: opened for
// the line and closed at once, text mode.
void AppendErrorLog(const char* line) {
  std::FILE* log = std::fopen(kErrorLogName, "a");
  if (log == nullptr) return;
  std::fputs(line, log);
  std::fclose(log);
}
}  // namespace

StreamConnector::StreamConnector(port::Clock& clock, net::SocketApi& sockets) : clock_(clock), sockets_(sockets) {}

void StreamConnector::SetStream(SyncStream& stream) { stream_ = &stream; }

void StreamConnector::StartAttempt() {
  // Taken before anything that can end the attempt, so every failure lets a waiting
  // WaitConnected time out. 0 means "not started", so a tick of 0 is stored as the
  // tick before it (the wait then ends 1 ms early rather than never).
  const uint32_t now = clock_.Now();
  connectStartTime_.store(now == 0 ? UINT32_MAX : now);
}

int StreamConnector::Adopt(net::SocketHandle s) {
  if (sockets_.SetNonBlocking(s) != 0 || stream_ == nullptr || stream_->IsStopping()) return -1;
  // A link that dies without a word (a router gone, a cable pulled) is noticed by the
  // system; a failure to ask for it changes nothing else.
  sockets_.SetKeepAlive(s);
  stream_->Open(s);
  // Release: whoever sees the flag also sees the rings that Open prepared.
  connected_.store(1, std::memory_order_release);
  return stream_->Pump();
}

int StreamConnector::Connect(ServerAddress server) {
  int result = 0;
  // Results of the start-up and of socket are not examined: when they fail, the connect
  // below fails.
  sockets_.Startup(kWinsockVersion);
  const net::SocketHandle s = sockets_.OpenTcp();
  StartAttempt();
  if (sockets_.Connect(s, server.address, server.port) != 0 || (result = Adopt(s)) < 0) {
    if (s != net::kInvalidSocket) sockets_.CloseSocket(s);
    result = 0;
  }
  // The last touch of this object by the network thread.
  ended_.store(true, std::memory_order_release);
  return result;
}

int StreamConnector::ConnectToHost(const char* host, uint16_t port, uint32_t attemptTimeoutMs, TraceSink trace) {
  std::vector<net::Endpoint> endpoints;
  int error = 0;
  if (!net::ResolveServerEndpoints(host, port, endpoints, error)) {
    if (trace != nullptr) trace("server %s: the name gives no address (error %d)", host, error);
    char line[256];
    std::snprintf(line, sizeof line, "syncStream resolve Error:%d host %s\n", error, host);
    AppendErrorLog(line);
  }
  // An unresolved name still makes its attempt (at 0.0.0.0, which fails), so the wait
  // for the connection ends as it always has.
  return ConnectToEndpoints(host, endpoints, attemptTimeoutMs, trace);
}

int StreamConnector::ConnectToEndpoints(const char* host, const std::vector<net::Endpoint>& endpoints,
                                        uint32_t attemptTimeoutMs, TraceSink trace) {
  int result = 0;
  sockets_.Startup(kWinsockVersion);
  const size_t count = endpoints.size();
  if (count == 0) StartAttempt();  // nothing to try: the wait times out as for a failure
  for (size_t i = 0; i < count; ++i) {
    if (i > 0 && stream_ != nullptr && stream_->IsStopping()) break;
    const net::Endpoint& e = endpoints[i];
    char address[64];
    net::EndpointText(e, address, sizeof address);
    moreToTry_.store(i + 1 < count);
    const net::SocketHandle s = sockets_.OpenTcpFor(e.family);
    int error = 0;
    StartAttempt();
    const uint32_t start = clock_.Now();
    if (s == net::kInvalidSocket) {
      error = sockets_.LastError();
    } else if (sockets_.ConnectWithin(s, e, attemptTimeoutMs) != 0) {
      error = sockets_.LastError();
      sockets_.CloseSocket(s);
    } else {
      if (trace != nullptr && count > 1) trace("connected to %s at %s port %u", host, address, e.port);
      moreToTry_.store(false);
      result = Adopt(s);
      if (result < 0) {
        sockets_.CloseSocket(s);
        result = 0;
      }
      break;
    }
    const unsigned elapsed = static_cast<unsigned>(clock_.Now() - start);
    if (trace != nullptr) {
      trace("connect to %s at %s port %u failed: error %d after %u ms (address %u of %u)", host, address, e.port, error,
            elapsed, static_cast<unsigned>(i + 1), static_cast<unsigned>(count));
    }
    char line[256];
    std::snprintf(line, sizeof line, "syncStream connect Error:%d host %s address %s port %u\n", error, host, address,
                  e.port);
    AppendErrorLog(line);
  }
  moreToTry_.store(false);
  // The last touch of this object by the network thread.
  ended_.store(true, std::memory_order_release);
  return result;
}

bool StreamConnector::IsConnected() const { return connected_.load(std::memory_order_acquire) != 0; }

int StreamConnector::WaitConnected(uint32_t timeout) {
  if (IsConnected()) return 0;
  for (;;) {
    const uint32_t start = connectStartTime_.load();
    // Elapsed time in unsigned arithmetic, so the wrap of the 32-bit tick does not end
    // the wait early.
    const uint32_t elapsed = static_cast<uint32_t>(clock_.Now() - start);
    if (start != 0 && elapsed > timeout && (!moreToTry_.load() || elapsed > timeout + kHandOverMs)) return 1;
    clock_.Sleep(kPollMs);
    if (IsConnected()) return 0;
  }
}
