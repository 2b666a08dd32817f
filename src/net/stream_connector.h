// Makes the stream's connection on the network thread and tells the patch thread when it
// is there: the connect start time and the connected flag.
//
// Threads: Connect runs on the network thread, which alone writes the start time and the
// flag; WaitConnected and IsConnected are for the patch thread; HasEnded for whoever ends
// the program (see the program end in sync_stream.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "net/socket_api.h"
#include "port/clock.h"

class SyncStream;

struct ServerAddress {
  uint32_t address;  // IPv4, network byte order
  uint16_t port;     // host byte order
};

class StreamConnector {
 public:
  // clock: the connect start time and WaitConnected's polls; sockets: the socket calls
  // of the connect (tests pass a fake).
  explicit StreamConnector(port::Clock& clock = port::SystemClock(), net::SocketApi& sockets = net::SystemSockets());
  StreamConnector(const StreamConnector&) = delete;
  StreamConnector& operator=(const StreamConnector&) = delete;

  void SetStream(SyncStream& stream);

  // Where the connector traces each attempt (printf-like; TraceHook fits).
  using TraceSink = void (*)(const char* format, ...);

  // Connects and runs the pump on the calling thread. 0 when the attempt fails; after a
  // successful connection, what the pump returns once it has ended. A failed attempt
  // closes its socket again. When the stream is already stopping once the connect
  // returns, the socket is closed and the stream left alone (result 0). One address,
  // the system's blocking connect, nothing traced or logged.
  int Connect(ServerAddress server);

  // The fleet's way: resolves host (net::ResolveServerEndpoints) and tries each of its
  // addresses in turn until one connects, then pumps as Connect does. Each address has
  // an attempt of its own, given up after attemptTimeoutMs (0: the system's blocking
  // connect), and the connect start time is taken anew before each, so WaitConnected
  // with the same time-out lets the last address have all of it. Each failure (and a
  // name that gives no address) is traced to trace (may be null) with the host, the
  // address and the Winsock error, and appended to the error log "syncstream_error.txt".
  // No further address is tried once the stream is stopping.
  int ConnectToHost(const char* host, uint16_t port, uint32_t attemptTimeoutMs, TraceSink trace);
  // The same for addresses already resolved (host only names them in the traces).
  int ConnectToEndpoints(const char* host, const std::vector<net::Endpoint>& endpoints, uint32_t attemptTimeoutMs,
                         TraceSink trace);

  bool IsConnected() const;

  // 0 once connected; 1 at the first poll more than timeout ms after the connect start
  // time. While no attempt has started (start time 0) it never times out. While the
  // connector has a further address to try, a late poll grants kHandOverMs more, the
  // time the connector takes to give up the current address and start the next (its
  // attempt ends at the same time-out), so the wait never ends between two attempts.
  // Polls every 10 ms on the connector's clock.
  int WaitConnected(uint32_t timeout);
  static constexpr uint32_t kHandOverMs = 1000;

  // True once Connect has returned; from then on the calling thread of Connect touches
  // neither this connector nor its stream. False while no Connect has run.
  bool HasEnded() const { return ended_.load(std::memory_order_acquire); }

 private:
  // Takes the connected socket into the stream and pumps (the pump's result). -1, with s
  // left for the caller to close, when the switch to non-blocking fails or the stream is
  // stopping.
  int Adopt(net::SocketHandle s);
  void StartAttempt();

  SyncStream* stream_ = nullptr;
  port::Clock& clock_;
  net::SocketApi& sockets_;
  std::atomic<uint32_t> connectStartTime_{0};
  std::atomic<uint32_t> connected_{0};
  std::atomic<bool> ended_{false};
  std::atomic<bool> moreToTry_{false};
};
