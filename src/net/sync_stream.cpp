// The stream's pump and its set-up and tear-down.
#include "net/sync_stream.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <new>

#include "net/stream_handler.h"

namespace {

constexpr int kDefaultRingCapacity = 5120000;
constexpr int kSocketBufferSize = 1024000;
constexpr int kSmallestSocketBuffer = 2048;
constexpr int kSocketBufferStep = 1024;
constexpr int kSendBlock = 2048;
// The handler's store (the client's file ring, 8 MiB) holds far more than its consumer
// takes in this time, and a pump that woke every millisecond to find it still full made
// every other thread's calls slower under Wine.
constexpr uint32_t kHandlerFullSleepMs = 10;
constexpr const char* kErrorLogName = "syncstream_error.txt";

// One line appended to the error log: opened for the line and closed at once, so a
// crash later loses nothing. Text mode: the line ends in CR LF on Windows.
void WriteErrorLog(const char* format, int code) {
  std::FILE* log = std::fopen(kErrorLogName, "a");
  if (log == nullptr) return;
  char line[256];
  std::snprintf(line, sizeof line, format, code);
  std::fputs(line, log);
  std::fclose(log);
}

}  // namespace

SyncStream::SyncStream(net::SocketApi& sockets, port::Clock& clock)
    : socket_(net::kInvalidSocket), sockets_(sockets), clock_(clock), handOver_(sockets.OpenHandOver()) {}

SyncStream::~SyncStream() {
  Close();
  sockets_.CloseWake(wake_.exchange(net::kNoWake));
  sockets_.CloseWake(handOver_);
}

void SyncStream::SetHandler(StreamHandler& h) {
  handler_.store(&h);
  h.SetReceiveRing(&receiveRing_);
}

void SyncStream::AllocateReceiveRing(int capacity) { receiveRing_.Allocate(capacity); }

void SyncStream::AllocateSendRing(int capacity) { sendRing_.Allocate(capacity); }

int SyncStream::Open(net::SocketHandle socket) {
  socket_.store(socket);
  if (wake_.load() == net::kNoWake) wake_.store(sockets_.OpenWake());
  if (receiveRing_.Capacity() == 0) receiveRing_.Allocate(kDefaultRingCapacity);
  receiveRing_.Reset();
  // A long link needs a window of speed times round trip: 100 ms at 20 MB/s is 2 MB,
  // which a fixed 1,024,000 bytes (on Windows the window itself) never reaches, while
  // the system's auto-tuning grows to several MB.
  if (!sockets_.ReceiveBufferGrowsBeyond(kSocketBufferSize)) {
    SetSocketBufferSize(net::SocketOption::ReceiveBuffer, kSocketBufferSize);
  }
  if (sendRing_.Capacity() == 0) sendRing_.Allocate(kDefaultRingCapacity);
  sendRing_.Reset();
  SetSocketBufferSize(net::SocketOption::SendBuffer, kSocketBufferSize);
  return 1;
}

bool SyncStream::IsOpen() const { return socket_.load() != net::kInvalidSocket; }

void SyncStream::QueueSend(int len, const void* bytes) {
  if (!IsOpen()) return;
  sendRing_.Write(len, bytes);
  sockets_.RaiseWake(wake_.load());
}

bool SyncStream::AwaitReceived(uint32_t ms) {
  // The flag before the wait, and the pump's test of awaiting_ after raising the flag,
  // both sequentially consistent: one of the two threads sees the other's store. A raise
  // that comes after the wait timed out ends the next wait early, which then returns what
  // the flag says.
  if (handOver_ != net::kNoWake) {
    awaiting_.store(true);
    if (!received_.load()) sockets_.AwaitWake(handOver_, ms);
    awaiting_.store(false);
    return received_.exchange(false);
  }
  std::unique_lock<std::mutex> guard(receivedLock_);
  awaiting_.store(true);
  if (!received_.load()) {
    receivedSignal_.wait_for(guard, std::chrono::milliseconds(ms), [this] { return received_.load(); });
  }
  awaiting_.store(false);
  return received_.exchange(false);
}

void SyncStream::NoteReceived() {
  received_.store(true);
  if (awaiting_.load() && handOver_ != net::kNoWake) {
    sockets_.RaiseWake(handOver_);
  } else if (awaiting_.load()) {
    // Taking the lock once orders this notification after the waiter's test of the
    // flag, or before its wait began.
    { std::lock_guard<std::mutex> guard(receivedLock_); }
    receivedSignal_.notify_one();
  }
}

int SyncStream::SetSocketBufferSize(net::SocketOption option, int size) {
  const net::SocketHandle s = socket_.load();
  while (size >= kSmallestSocketBuffer) {
    if (sockets_.SetOption(s, option, size) == 0) {
      int inForce = 0;
      if (sockets_.GetOption(s, option, inForce) != 0) return 0;
      return inForce;
    }
    const int error = sockets_.LastError();
    if (error == net::wsa::kNoProtocolOption || error == net::wsa::kInvalid) return 0;
    size -= kSocketBufferStep;
  }
  return 0;
}

StreamHandler* SyncStream::LiveHandler() const {
  StreamHandler* handler = handler_.load();
  if (stopping_.load(std::memory_order_acquire) || socket_.load() == net::kInvalidSocket) return nullptr;
  return handler;
}

int SyncStream::EndWithError(const char* format, int code) {
  // Close or Shutdown on another thread may be what made the call fail: then the pump
  // ends quietly.
  StreamHandler* handler = LiveHandler();
  if (handler == nullptr) return 0;
  WriteErrorLog(format, code);
  handler->OnClose();
  NoteReceived();
  return 0;
}

// Past the size and complexity limits on purpose: the pump's one loop, each branch a state
// of the socket; the steps share the socket, the rings and the read-again flag from turn to
// turn, and split apart would pass them back and forth.
// NOLINTNEXTLINE(readability-function-size,readability-function-cognitive-complexity)
int SyncStream::Pump() {
  uint8_t sendBuffer[kSendBlock];
  // The large block on the heap (it would take a whole default stack on Windows); without
  // the memory for it, reads go on in the small one.
  uint8_t smallBlock[kSmallReceiveBlock];
  std::unique_ptr<uint8_t[]> largeBlock(new (std::nothrow) uint8_t[kReceiveBlock]);
  uint8_t* receiveBuffer = largeBlock ? largeBlock.get() : smallBlock;
  const int receiveBlock = largeBlock ? kReceiveBlock : kSmallReceiveBlock;
  // A read that filled its request probably left more in the socket.
  bool moreWaiting = false;
  for (;;) {
    const net::SocketHandle s = socket_.load();
    if (s == net::kInvalidSocket || stopping_.load(std::memory_order_acquire)) return 0;

    // With nothing to send, the socket is asked nothing it could not act on: while the
    // handler's store is full the pump only waits for room, and after that wait or a full
    // read it reads again at once (a socket with nothing left says so, and the next turn
    // waits). Under Wine each wait and recv is a trip through Wine's server, which the
    // thread emptying the store needs at the same moment.
    bool readable = false;
    bool writable = false;
    if (sendRing_.Used() == 0) {
      StreamHandler* handler = LiveHandler();
      if (handler == nullptr) return 0;
      if (receiveRing_.Free() > 1 && handler->ReceiveRoom() <= 0) {
        // The bytes were left in the socket: once there is room, they are read at once.
        moreWaiting = true;
        clock_.Sleep(kHandlerFullSleepMs);
        continue;
      }
      readable = moreWaiting;
    }
    moreWaiting = false;
    if (!readable) {
      // Writability matters only with bytes to send; without them a connected socket,
      // writable almost always, would end every wait at once.
      // A full receive ring waits for the patch thread's next turn (a millisecond at most):
      // where the socket does not tell of bytes again before they are read (Windows), the
      // wait would otherwise last its longest.
      const uint32_t waitMs = receiveRing_.Free() <= 1 ? std::min<uint32_t>(1, longestWaitMs_) : longestWaitMs_;
      if (sockets_.Wait(s, wake_.load(), sendRing_.Used() > 0, waitMs, readable, writable) < 0) {
        return EndWithError("select Error\n", 0);
      }
      if (LiveHandler() == nullptr) return 0;
    }

    if (writable) {
      int n = sendRing_.Used();
      if (n > 0) {
        if (n > kSendBlock) n = kSendBlock;
        sendRing_.Peek(n, sendBuffer);
        const int sent = sockets_.Send(s, sendBuffer, n);
        if (sent > 0) {
          sendRing_.Skip(sent);
        } else if (sent < 0) {
          const int error = sockets_.LastError();
          if (error != net::wsa::kWouldBlock) return EndWithError("syncStream send2 Error:%d\n", error);
        }
      }
    }

    if (readable) {
      const int free = receiveRing_.Free();
      StreamHandler* roomOf = LiveHandler();
      if (roomOf == nullptr) return 0;
      const int room = roomOf->ReceiveRoom();
      if (free > 1 && room <= 0) {
        // The handler's store is full: leave the bytes in the socket until it has room
        // (the sender is slowed by TCP), and give the consuming thread time.
        clock_.Sleep(kHandlerFullSleepMs);
      } else if (free > 1) {
        // File bytes the handler keeps go past the receive ring: a read is not held to the
        // ring's size while a file comes in.
        int n = std::min(receiveBlock, room);
        n = std::min(n, free - 1 + std::min(roomOf->ReceiveTake(), receiveBlock));
        const int received = sockets_.Recv(s, receiveBuffer, n);
        if (received > 0) {
          moreWaiting = received == n;
          StreamHandler* handler = LiveHandler();
          if (handler == nullptr) return 0;
          if (handler->OnReceive(received, receiveBuffer) == 0) {
            receiveRing_.Write(received, receiveBuffer);
            handler->OnQueued(received);
          }
          NoteReceived();
        } else if (received == 0) {
          // The server closed the connection: an ordinary end, not logged.
          if (StreamHandler* handler = LiveHandler()) handler->OnClose();
          NoteReceived();
          return 0;
        } else {
          const int error = sockets_.LastError();
          if (error != net::wsa::kWouldBlock) return EndWithError("syncStream recv Error:%d\n", error);
        }
      }
    }
  }
}

int SyncStream::Close() {
  const net::SocketHandle s = socket_.exchange(net::kInvalidSocket);
  if (s == net::kInvalidSocket) return 0;
  if (sockets_.CloseSocket(s) != 0) {
    socket_.store(s);
    return 0;
  }
  handler_.store(nullptr);
  return 1;
}

void SyncStream::Shutdown() {
  if (stopping_.exchange(true, std::memory_order_acq_rel)) return;
  const net::SocketHandle s = socket_.load();
  if (s != net::kInvalidSocket) sockets_.Shutdown(s);
  sockets_.RaiseWake(wake_.load());
}
