// The interface through which a SyncStream hands received bytes to its owner and tells it
// that the connection has ended. Five virtual operations, in this slot order, and after
// them the room the handler has for received bytes.
#pragma once

class RingBuffer;

class StreamHandler {
 public:
  StreamHandler() = default;
  virtual ~StreamHandler() = default;
  StreamHandler(const StreamHandler&) = delete;
  StreamHandler& operator=(const StreamHandler&) = delete;

  // A chunk received from the socket (network thread). Non-zero: the handler took the
  // bytes; 0: the stream appends them to the receive ring and calls OnQueued.
  virtual int OnReceive(int len, const void* bytes) {
    (void)len;
    (void)bytes;
    return 0;
  }
  virtual void Reserved1(int) {}
  // len bytes were appended to the receive ring (network thread).
  virtual void OnQueued(int len) { (void)len; }
  // The connection has ended (network thread), or the owner ends its run (its own thread).
  virtual void OnClose() {}
  virtual void Reserved2(int) {}
  // The most bytes the next OnReceive may be given (network thread). The pump reads no
  // more than this from the socket, and nothing while it is 0, so a handler whose own
  // store is full slows the sender through TCP instead of losing bytes.
  virtual int ReceiveRoom() { return kAnyRoom; }
  static constexpr int kAnyRoom = 0x7FFFFFFF;

  // Called by SyncStream::SetHandler with the stream's receive ring.
  void SetReceiveRing(RingBuffer* ring) { receiveRing = ring; }

 protected:
  // The receive ring of the stream this handler is attached to; null until then.
  RingBuffer* receiveRing = nullptr;
};
