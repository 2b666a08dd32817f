// The client's one TCP connection: the socket, the receive and send rings, the handler,
// and the pump that moves bytes between them on the network thread.
//
// Threads: Open and Pump run on the network thread, which alone uses the socket (but for
// Shutdown) and calls the handler. QueueSend and the rings are for the patch thread. The
// owner's thread sets the stream up before the network thread starts and destroys it at
// the end.
//
// Waking. The pump waits for the socket and for a wake that QueueSend raises, so queued
// bytes leave at once and arriving bytes are taken at once; a wait lasts at most 10 ms
// (LongestWait), so an idle connection costs a wait every 10 ms. The patch thread in turn
// may wait in AwaitReceived for the pump's next hand-over.
//
// Program end. The server may keep the connection open after the patch run, so the
// stream cannot simply be destroyed under a running pump. The owner ends it this way,
// from any thread:
//   1. Shutdown(): the stream is stopping from now on; a pump waiting on the socket is
//      woken by shutting the socket down both ways (and by the wake). The pump returns 0
//      at its next test and makes no further handler call and writes no further log line.
//   2. Wait (bounded, about a second) for StreamConnector::HasEnded(): from then on the
//      network thread touches neither the stream nor the connector again.
//   3. If it has not ended (a blocking connect or a name resolution that takes long),
//      end the process without running static destructors (std::quick_exit), so the
//      stream is never destroyed under the network thread.
// Close (and so the destructor) must not run while the pump may still run: it would free
// the socket and rings under it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "net/ring_buffer.h"
#include "net/socket_api.h"
#include "port/clock.h"

class StreamHandler;

class SyncStream {
 public:
  // sockets: the socket calls (tests pass a fake); clock: the pump's sleeps while the
  // handler has no room.
  explicit SyncStream(net::SocketApi& sockets = net::SystemSockets(), port::Clock& clock = port::SystemClock());
  ~SyncStream();  // Close, then the wake and the rings go
  SyncStream(const SyncStream&) = delete;
  SyncStream& operator=(const SyncStream&) = delete;

  // The handler becomes h, and h's receive ring reference points at this stream's ring.
  void SetHandler(StreamHandler& h);
  void AllocateReceiveRing(int capacity);
  void AllocateSendRing(int capacity);

  // Adopts a connected socket; prepares the rings, the wake and the socket buffers.
  // Returns 1. A ring still without storage gets 5,120,000 bytes; both rings are emptied.
  // SO_SNDBUF is asked for 1,024,000 bytes, and so is SO_RCVBUF, but only where the
  // system would not grow the receive buffer further by itself (a set buffer caps the
  // receive window, and so the speed on a long link, at about size / round trip).
  int Open(net::SocketHandle socket);
  bool IsOpen() const;

  // Appends len bytes to the send ring while the stream is open and wakes the pump;
  // otherwise, or when they do not fit, they are dropped without report. Patch thread.
  void QueueSend(int len, const void* bytes);

  // Waits at most ms milliseconds until the pump has handed over received bytes (to the
  // handler or the receive ring) or has ended the connection, counting every hand-over
  // since the last call: true at once when there was one meanwhile, false when the time
  // ran out. One waiting thread at a time (the patch thread).
  bool AwaitReceived(uint32_t ms);

  // Runs until the connection ends; returns 0. Network thread. At most one send of
  // 2,048 bytes and one recv of kReceiveBlock (1 MiB; kSmallReceiveBlock when that memory
  // cannot be had) per turn, the send first. A recv asks for no more than the handler's
  // ReceiveRoom, nor more than the receive ring's room (keeping one byte free) and the
  // handler's ReceiveTake together. A turn that knows of nothing to do waits on the
  // socket (writability only while bytes are queued) and the wake, at most LongestWait
  // (1 ms while the receive ring is full: the patch thread's next turn makes room);
  // a turn in which the handler had no room sleeps 10 ms. A failure of the wait, send or
  // recv (but would-block) is logged to "syncstream_error.txt" (the wait's as "select
  // Error"); a failure and the server's close both call the handler's OnClose once and
  // end the pump. The pump never closes the socket.
  int Pump();
  // Under Wine every recv is a trip through Wine's server: reads of 1 MiB take a fast
  // link's bytes in a sixteenth of the trips that 64 KiB reads needed.
  static constexpr int kReceiveBlock = 1 << 20;
  static constexpr int kSmallReceiveBlock = 65536;
  static constexpr uint32_t kLongestWaitMs = 10;

  // The longest wait of a pump's turn; before the pump starts. Tests lengthen it to show
  // that a wake, not the time running out, ends a wait.
  void SetLongestWait(uint32_t ms) { longestWaitMs_ = ms; }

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
  // The pump has handed over bytes or ended: ends a wait in AwaitReceived.
  void NoteReceived();

  std::atomic<net::SocketHandle> socket_;
  RingBuffer receiveRing_;
  RingBuffer sendRing_;
  // Atomic because Close may clear it while a pump still looks at it.
  std::atomic<StreamHandler*> handler_{nullptr};
  std::atomic<bool> stopping_{false};
  net::SocketApi& sockets_;
  port::Clock& clock_;
  // Opened by the first Open, closed by the destructor: a QueueSend that races a Close
  // still raises a wake that exists.
  std::atomic<net::WakeHandle> wake_{net::kNoWake};
  uint32_t longestWaitMs_ = kLongestWaitMs;
  // The hand-overs AwaitReceived waits for: a flag the pump raises, and a wake (where the
  // seam has one: OpenHandOver) or else a condition variable it is told through only
  // while the patch thread waits. Opened with the stream, closed by its destructor.
  const net::WakeHandle handOver_;
  std::atomic<bool> received_{false};
  std::atomic<bool> awaiting_{false};
  std::mutex receivedLock_;
  std::condition_variable receivedSignal_;
};
