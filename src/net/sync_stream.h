// The client's one TCP connection: the socket, the receive and send rings, the handler,
// and the pump that moves bytes between them on the network thread.
//
// Threads: Open and Pump run on the network thread, which alone uses the socket (but for
// Shutdown) and calls the handler. QueueSend and the rings are for the patch thread. The
// owner's thread sets the stream up before the network thread starts and destroys it at
// the end.
//
// Program end. The pump's select has no time-out and the server may keep the connection
// open after the patch run, so the stream cannot simply be destroyed under a running
// pump. The owner ends it this way, from any thread:
//   1. Shutdown(): the stream is stopping from now on; a pump waiting in select is woken
//      by shutting the socket down both ways. The pump returns 0 at its next test and
//      makes no further handler call and writes no further log line.
//   2. Wait (bounded, about a second) for StreamConnector::HasEnded(): from then on the
//      network thread touches neither the stream nor the connector again.
//   3. If it has not ended (a blocking connect or a name resolution that takes long),
//      end the process without running static destructors (std::quick_exit), so the
//      stream is never destroyed under the network thread.
// Close (and so the destructor) must not run while the pump may still run: it would free
// the socket and rings under it.
#pragma once

#include <atomic>
#include <cstdint>

#include "net/ring_buffer.h"
#include "net/socket_api.h"
#include "port/clock.h"

class StreamHandler;

class SyncStream {
 public:
  // sockets: the socket calls (tests pass a fake); clock: the pump's 10 ms sleep.
  explicit SyncStream(net::SocketApi& sockets = net::SystemSockets(), port::Clock& clock = port::SystemClock());
  ~SyncStream();  // Close, then the rings go
  SyncStream(const SyncStream&) = delete;
  SyncStream& operator=(const SyncStream&) = delete;

  // The handler becomes h, and h's receive ring reference points at this stream's ring.
  void SetHandler(StreamHandler& h);
  void AllocateReceiveRing(int capacity);
  void AllocateSendRing(int capacity);

  // Adopts a connected socket; prepares the rings and the socket buffers. Returns 1.
  // A ring still without storage gets 5,120,000 bytes; both rings are emptied.
  int Open(net::SocketHandle socket);
  bool IsOpen() const;

  // Appends len bytes to the send ring while the stream is open; otherwise, or when they
  // do not fit, they are dropped without report. Patch thread.
  void QueueSend(int len, const void* bytes);

  // Runs until the connection ends; returns 0. Network thread. At most one send of
  // 2,048 bytes and one recv of 10,240 bytes per turn (and no more than the handler's
  // ReceiveRoom), the send first; sleeps 10 ms only in a turn in which nothing was
  // readable, 1 ms in one in which the handler had no room. A failure of select, send or recv
  // (but would-block) is logged to "syncstream_error.txt"; a failure and the server's
  // close both call the handler's OnClose once and end the pump. The pump never closes
  // the socket.
  int Pump();

  // 0 without a socket or when closesocket fails; otherwise 1 (socket and handler gone).
  int Close();

  // Asks for a socket buffer size, lowering it by 1,024 while refused; returns the size
  // then in force, or 0. option: net::SocketOption (SO_RCVBUF or SO_SNDBUF).
  int SetSocketBufferSize(net::SocketOption option, int size);

  // Program end (see above). Any thread, any number of times; never blocks.
  void Shutdown();
  bool IsStopping() const { return stopping_.load(std::memory_order_acquire); }

  RingBuffer& ReceiveRing() { return receiveRing_; }
  RingBuffer& SendRing() { return sendRing_; }
  net::SocketApi& Sockets() { return sockets_; }

 private:
  // The handler the pump may still call; none once Close or Shutdown has run, and then
  // the pump ends without a further handler call or log line.
  StreamHandler* LiveHandler() const;
  // Ends the pump after a failure: the log line and OnClose (unless ending anyway).
  int EndWithError(const char* format, int code);

  std::atomic<net::SocketHandle> socket_;
  RingBuffer receiveRing_;
  RingBuffer sendRing_;
  // Atomic because Close may clear it while a pump still looks at it.
  std::atomic<StreamHandler*> handler_{nullptr};
  std::atomic<bool> stopping_{false};
  net::SocketApi& sockets_;
  port::Clock& clock_;
};
