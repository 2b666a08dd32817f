// The one connection attempt of a run: resolve nothing, connect, open the stream, pump.
#include "net/stream_connector.h"

#include "net/sync_stream.h"

namespace {
constexpr uint16_t kWinsockVersion = 0x0202;
constexpr uint32_t kPollMs = 10;
}  // namespace

StreamConnector::StreamConnector(port::Clock& clock, net::SocketApi& sockets) : clock_(clock), sockets_(sockets) {}

void StreamConnector::SetStream(SyncStream& stream) { stream_ = &stream; }

int StreamConnector::Connect(ServerAddress server) {
  int result = 0;
  // Results of the start-up and of socket are not examined: when they fail, the connect
  // below fails.
  sockets_.Startup(kWinsockVersion);
  const net::SocketHandle s = sockets_.OpenTcp();
  // Taken before anything that can end the attempt, so every failure lets a waiting
  // WaitConnected time out. 0 means "not started", so a tick of 0 is stored as the
  // tick before it (the wait then ends 1 ms early rather than never).
  const uint32_t now = clock_.Now();
  connectStartTime_.store(now == 0 ? UINT32_MAX : now);
  if (sockets_.Connect(s, server.address, server.port) != 0 || sockets_.SetNonBlocking(s) != 0 ||
      stream_ == nullptr || stream_->IsStopping()) {
    if (s != net::kInvalidSocket) sockets_.CloseSocket(s);
  } else {
    // A link that dies without a word (a router gone, a cable pulled) is noticed by the
    // system; a failure to ask for it changes nothing else.
    sockets_.SetKeepAlive(s);
    stream_->Open(s);
    // Release: whoever sees the flag also sees the rings that Open prepared.
    connected_.store(1, std::memory_order_release);
    result = stream_->Pump();
  }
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
    if (start != 0 && static_cast<uint32_t>(clock_.Now() - start) > timeout) return 1;
    clock_.Sleep(kPollMs);
    if (IsConnected()) return 0;
  }
}
