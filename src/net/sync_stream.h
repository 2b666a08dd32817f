// The client's one TCP connection: the socket, the receive and send rings, the handler,
// and the pump that moves bytes between them on the network thread.
#pragma once

#include <atomic>
#include <cstdint>

#include "net/ring_buffer.h"
#include "net/socket_api.h"

class StreamHandler;

class SyncStream {
 public:
  SyncStream();
  ~SyncStream();  // Close, then the rings go
  SyncStream(const SyncStream&) = delete;
  SyncStream& operator=(const SyncStream&) = delete;

  // The handler becomes h, and h's receive ring reference points at this stream's ring.
  void SetHandler(StreamHandler& h);
  void AllocateReceiveRing(int capacity);
  void AllocateSendRing(int capacity);

  // Adopts a connected socket; prepares the rings and the socket buffers. Returns 1.
  int Open(net::SocketHandle socket);
  bool IsOpen() const;

  // Appends len bytes to the send ring while the stream is open; otherwise, or when they
  // do not fit, they are dropped without report. Patch thread.
  void QueueSend(int len, const void* bytes);

  // Runs until the connection ends; returns 0. Network thread.
  int Pump();

  // 0 without a socket or when closesocket fails; otherwise 1 (socket and handler gone).
  int Close();

  // Asks for a socket buffer size, lowering it by 1,024 while refused; returns the size
  // then in force, or 0.
  int SetSocketBufferSize(int option, int size);

  RingBuffer& ReceiveRing() { return receiveRing_; }
  RingBuffer& SendRing() { return sendRing_; }

 private:
  std::atomic<net::SocketHandle> socket_;
  RingBuffer receiveRing_;
  RingBuffer sendRing_;
  StreamHandler* handler_ = nullptr;
};
