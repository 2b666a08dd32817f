// Makes the stream's connection on the network thread and tells the patch thread when it
// is there: the connect start time and the connected flag.
#pragma once

#include <atomic>
#include <cstdint>

#include "port/clock.h"

class SyncStream;

struct ServerAddress {
  uint32_t address;  // IPv4, network byte order
  uint16_t port;     // host byte order
};

class StreamConnector {
 public:
  explicit StreamConnector(port::Clock& clock = port::SystemClock());
  StreamConnector(const StreamConnector&) = delete;
  StreamConnector& operator=(const StreamConnector&) = delete;

  void SetStream(SyncStream& stream);

  // Connects and runs the pump on the calling thread. 0 when the attempt fails; after a
  // successful connection, what the pump returns once it has ended.
  int Connect(ServerAddress server);

  bool IsConnected() const;

  // 0 once connected; 1 at the first poll more than timeout ms after the connect start
  // time. While no attempt has started (start time 0) it never times out. Polls every
  // 10 ms on the connector's clock.
  int WaitConnected(uint32_t timeout);

 private:
  SyncStream* stream_ = nullptr;
  port::Clock& clock_;
  std::atomic<uint32_t> connectStartTime_{0};
  std::atomic<uint32_t> connected_{0};
};
