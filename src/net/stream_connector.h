// Makes the stream's connection on the network thread and tells the patch thread when it
// is there: the connect start time and the connected flag.
//
// Threads: Connect runs on the network thread, which alone writes the start time and the
// flag; WaitConnected and IsConnected are for the patch thread; HasEnded for whoever ends
// the program (see the program end in sync_stream.h).
#pragma once

#include <atomic>
#include <cstdint>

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
  explicit StreamConnector(port::Clock& clock = port::SystemClock(),
                           net::SocketApi& sockets = net::SystemSockets());
  StreamConnector(const StreamConnector&) = delete;
  StreamConnector& operator=(const StreamConnector&) = delete;

  void SetStream(SyncStream& stream);

  // Connects and runs the pump on the calling thread. 0 when the attempt fails; after a
  // successful connection, what the pump returns once it has ended. A failed attempt
  // closes its socket again. When the stream is already stopping once the connect
  // returns, the socket is closed and the stream left alone (result 0).
  int Connect(ServerAddress server);

  bool IsConnected() const;

  // 0 once connected; 1 at the first poll more than timeout ms after the connect start
  // time. While no attempt has started (start time 0) it never times out. Polls every
  // 10 ms on the connector's clock.
  int WaitConnected(uint32_t timeout);

  // True once Connect has returned; from then on the calling thread of Connect touches
  // neither this connector nor its stream. False while no Connect has run.
  bool HasEnded() const { return ended_.load(std::memory_order_acquire); }

 private:
  SyncStream* stream_ = nullptr;
  port::Clock& clock_;
  net::SocketApi& sockets_;
  std::atomic<uint32_t> connectStartTime_{0};
  std::atomic<uint32_t> connected_{0};
  std::atomic<bool> ended_{false};
};
