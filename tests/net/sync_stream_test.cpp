// The stream's decisions against a scripted socket seam: what each turn of the pump sends
// and receives, when it sleeps, how it ends, and what it writes to the error log.
#include "net/sync_stream.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "net_fakes.h"
#include "support/temp_folder.h"

namespace {

using net::SocketOption;

constexpr const char* kLog = "syncstream_error.txt";

std::string ReadLog() {
  std::vector<uint8_t> bytes = ReadFileBytes(kLog);
  return std::string(bytes.begin(), bytes.end());
}

// The log is a text file: each line ends in CR LF on Windows.
std::string Lines(const std::string& text) {
#ifdef _WIN32
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
#else
  return text;
#endif
}

std::vector<uint8_t> Pattern(size_t n, unsigned salt = 0) {
  std::vector<uint8_t> bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>((i * 31 + salt) ^ (i >> 8));
  return bytes;
}

class SyncStreamTest : public testing::Test {
 protected:
  SyncStreamTest() : stream(sockets, clock) {
    stream.SetHandler(handler);
    stream.AllocateReceiveRing(10240);
  }

  void Open() {
    stream.Open(FakeSockets::kSocket);
    sockets.calls.clear();
    sockets.setOptions.clear();
  }

  // Ends the pump at turn n with the server's orderly close.
  void CloseAtTurn(int n) {
    auto before = sockets.onWait;
    sockets.onWait = [this, before, n](int call, bool& r, bool& w) {
      if (call == n) {
        r = true;
        w = false;
        sockets.onRecv = [](int, uint8_t*, int) { return 0; };
        return 1;
      }
      return before ? before(call, r, w) : 1;
    };
  }

  TempFolder folder;  // the error log lands here
  FakeSockets sockets;
  StepClock clock;
  RecordingHandler handler;
  SyncStream stream;
};

TEST_F(SyncStreamTest, OpenKeepsAGivenRingSizesTheOtherAndEmptiesBoth) {
  stream.ReceiveRing().Write(5, "hello");
  EXPECT_EQ(handler.Ring(), &stream.ReceiveRing());
  EXPECT_EQ(stream.Open(FakeSockets::kSocket), 1);
  EXPECT_TRUE(stream.IsOpen());
  EXPECT_EQ(stream.ReceiveRing().Capacity(), 10240);
  EXPECT_EQ(stream.ReceiveRing().Used(), 0);
  EXPECT_EQ(stream.SendRing().Capacity(), 5120000);
  EXPECT_EQ(stream.SendRing().Used(), 0);
  const std::vector<std::pair<SocketOption, int>> asked{{SocketOption::ReceiveBuffer, 1024000},
                                                        {SocketOption::SendBuffer, 1024000}};
  EXPECT_EQ(sockets.setOptions, asked);
}

// Where the system would grow the receive buffer beyond the fixed size, setting it would
// only cap the window: only the send buffer is asked for.
TEST_F(SyncStreamTest, OpenLeavesTheReceiveBufferToASystemThatGrowsItFurther) {
  sockets.receiveBufferGrows = true;
  stream.Open(FakeSockets::kSocket);
  const std::vector<std::pair<SocketOption, int>> asked{{SocketOption::SendBuffer, 1024000}};
  EXPECT_EQ(sockets.setOptions, asked);
}

TEST_F(SyncStreamTest, SetSocketBufferSizeLowersWhileRefused) {
  struct Case {
    const char* what;
    int size;
    int refusals;  // calls refused before one succeeds (-1: all)
    int error;
    int calls;     // setsockopt calls expected
    int lastSize;  // size of the last call
    int result;
  };
  const Case cases[] = {
      {"no buffers every time", 1024000, -1, net::wsa::kNoBuffers, 999, 2048, 0},
      {"invalid ends at once", 1024000, -1, net::wsa::kInvalid, 1, 1024000, 0},
      {"no such option ends at once", 1024000, -1, net::wsa::kNoProtocolOption, 1, 1024000, 0},
      {"below the smallest size: no call", 2047, -1, net::wsa::kNoBuffers, 0, 0, 0},
      {"the smallest size is tried once", 2048, -1, net::wsa::kNoBuffers, 1, 2048, 0},
      {"accepted at once: the size read back", 1024000, 0, 0, 1, 1024000, 65536},
      {"accepted after two refusals", 1024000, 2, net::wsa::kNoBuffers, 3, 1024000 - 2048, 65536},
  };
  Open();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sockets.setOptions.clear();
    sockets.calls.clear();
    sockets.onSetOption = [&](int call, SocketOption, int) {
      return c.refusals < 0 || call <= c.refusals ? sockets.Fail(c.error) : 0;
    };
    EXPECT_EQ(stream.SetSocketBufferSize(SocketOption::SendBuffer, c.size), c.result);
    ASSERT_EQ(static_cast<int>(sockets.setOptions.size()), c.calls);
    for (size_t i = 0; i < sockets.setOptions.size(); ++i) {
      ASSERT_EQ(sockets.setOptions[i].second, c.size - 1024 * static_cast<int>(i));
      ASSERT_EQ(sockets.setOptions[i].first, SocketOption::SendBuffer);
    }
    if (c.calls > 0) {
      EXPECT_EQ(sockets.setOptions.back().second, c.lastSize);
    }
    EXPECT_EQ(sockets.Count("getsockopt"), c.result != 0 ? 1 : 0);
  }
}

TEST_F(SyncStreamTest, QueuedBytesLeaveInBlocksOf2048OnePerTurn) {
  Open();
  const std::vector<uint8_t> data = Pattern(5000);
  stream.QueueSend(5000, data.data());
  CloseAtTurn(4);
  EXPECT_EQ(stream.Pump(), 0);
  ASSERT_EQ(sockets.sends.size(), 3u);
  EXPECT_EQ(sockets.sends[0].size(), 2048u);
  EXPECT_EQ(sockets.sends[1].size(), 2048u);
  EXPECT_EQ(sockets.sends[2].size(), 904u);
  std::vector<uint8_t> sent;
  for (const auto& s : sockets.sends) sent.insert(sent.end(), s.begin(), s.end());
  EXPECT_EQ(sent, data);
  EXPECT_EQ(stream.SendRing().Used(), 0);
  // Nothing was readable in the three sending turns: each asked for writability and
  // went on at once, without a sleep.
  const std::vector<FakeSockets::WaitAsked> asked{{true, 10}, {true, 10}, {true, 10}, {false, 10}};
  EXPECT_EQ(sockets.waits, asked);
  EXPECT_EQ(clock.Sleeps(), 0);
  EXPECT_EQ(handler.Closes(), 1);
  EXPECT_FALSE(FileExists(kLog));
}

TEST_F(SyncStreamTest, PartialSendLeavesTheRestAtTheHeadForTheNextTurn) {
  Open();
  const std::vector<uint8_t> data = Pattern(3000);
  stream.QueueSend(3000, data.data());
  sockets.onSend = [](int call, const uint8_t*, int len) { return call == 1 ? 100 : len; };
  CloseAtTurn(4);
  stream.Pump();
  ASSERT_EQ(sockets.sends.size(), 3u);
  EXPECT_EQ(sockets.sends[0], std::vector<uint8_t>(data.begin(), data.begin() + 2048));
  EXPECT_EQ(sockets.sends[1], std::vector<uint8_t>(data.begin() + 100, data.begin() + 2148));
  EXPECT_EQ(sockets.sends[2], std::vector<uint8_t>(data.begin() + 2148, data.end()));
}

TEST_F(SyncStreamTest, WouldBlockOnSendAndRecvIsNeitherLoggedNorAnEnd) {
  Open();
  const std::vector<uint8_t> data = Pattern(10);
  stream.QueueSend(10, data.data());
  sockets.onWait = [](int, bool& r, bool& w) {
    r = w = true;
    return 2;
  };
  sockets.onSend = [&](int call, const uint8_t*, int len) { return call <= 2 ? sockets.Fail(10035) : len; };
  sockets.onRecv = [&](int call, uint8_t*, int) { return call <= 3 ? sockets.Fail(10035) : 0; };
  EXPECT_EQ(stream.Pump(), 0);
  ASSERT_EQ(sockets.sends.size(), 3u);  // tried again until accepted, then nothing left
  EXPECT_EQ(sockets.sends[2], data);
  EXPECT_EQ(sockets.recvSizes.size(), 4u);
  EXPECT_EQ(handler.Closes(), 1);  // only the close of turn 4
  EXPECT_EQ(clock.Sleeps(), 0);    // readable every turn: no sleep
  EXPECT_FALSE(FileExists(kLog));
}

TEST_F(SyncStreamTest, FailuresAreLoggedThenEndTheStream) {
  struct Case {
    const char* what;
    bool selectFails;
    int sendError;
    int recvError;
    std::string line;
  };
  const Case cases[] = {
      {"select fails", true, 0, 0, "select Error\n"},
      {"send fails", false, net::wsa::kConnectionAborted, 0, "syncStream send2 Error:10053\n"},
      {"recv reset", false, 0, net::wsa::kConnectionReset, "syncStream recv Error:10054\n"},
      {"recv other", false, 0, net::wsa::kNetworkDown, "syncStream recv Error:10050\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempFolder here;
    // A line already there stays: the log is appended to.
    WriteFileBytes(kLog, {'o', 'l', 'd', '\n'});
    FakeSockets fake;
    RecordingHandler h;
    StepClock t;
    SyncStream s(fake, t);
    s.SetHandler(h);
    s.AllocateReceiveRing(10240);
    s.Open(FakeSockets::kSocket);
    s.QueueSend(3, "abc");
    fake.onWait = [&](int call, bool& r, bool& w) {
      r = w = true;
      if (c.selectFails && call == 2) return fake.Fail(net::wsa::kNotSocket);
      return 2;
    };
    fake.onSend = [&](int, const uint8_t*, int len) { return c.sendError ? fake.Fail(c.sendError) : len; };
    fake.onRecv = [&](int call, uint8_t* buffer, int) {
      if (c.recvError) return fake.Fail(c.recvError);
      buffer[0] = static_cast<uint8_t>(call);
      return 1;
    };
    EXPECT_EQ(s.Pump(), 0);
    EXPECT_EQ(h.Closes(), 1);
    EXPECT_EQ(ReadLog(), "old\n" + Lines(c.line));
    // A failed send ends the turn before its receive step.
    if (c.sendError) {
      EXPECT_EQ(fake.Count("recv"), 0);
    }
    // The pump never closes the socket itself.
    EXPECT_EQ(fake.closes, 0);
    EXPECT_TRUE(s.IsOpen());
  }
}

TEST_F(SyncStreamTest, ALogThatCannotBeOpenedChangesNothingElse) {
  std::filesystem::create_directory(kLog);  // fopen of a folder fails
  Open();
  sockets.onWait = [](int, bool& r, bool& w) {
    r = true;
    w = false;
    return 1;
  };
  sockets.onRecv = [&](int, uint8_t*, int) { return sockets.Fail(net::wsa::kConnectionReset); };
  EXPECT_EQ(stream.Pump(), 0);
  EXPECT_EQ(handler.Closes(), 1);
}

TEST_F(SyncStreamTest, ReceivedBytesGoToTheRingUnlessTheHandlerTakesThem) {
  for (int take : {0, 1}) {
    SCOPED_TRACE(take ? "handler takes them" : "handler declines");
    FakeSockets fake;
    RecordingHandler h;
    h.takeBytes = take;
    SyncStream s(fake, clock);
    s.SetHandler(h);
    s.AllocateReceiveRing(10240);
    s.Open(FakeSockets::kSocket);
    const std::vector<uint8_t> data = Pattern(300, 5);
    fake.onWait = [](int, bool& r, bool& w) {
      r = true;
      w = false;
      return 1;
    };
    fake.onRecv = [&](int call, uint8_t* buffer, int) {
      if (call > 2) return 0;
      std::copy(data.begin() + (call - 1) * std::ptrdiff_t{150}, data.begin() + call * std::ptrdiff_t{150}, buffer);
      return 150;
    };
    s.Pump();
    EXPECT_EQ(h.Offered(), data);
    EXPECT_EQ(h.Receives(), 2);
    if (take) {
      EXPECT_EQ(s.ReceiveRing().Used(), 0);
      EXPECT_TRUE(h.Queued().empty());
    } else {
      std::vector<uint8_t> ring(300);
      ASSERT_EQ(s.ReceiveRing().Read(300, ring.data()), 300);
      EXPECT_EQ(ring, data);
      EXPECT_EQ(h.Queued(), (std::vector<int>{150, 150}));
    }
    EXPECT_EQ(h.Closes(), 1);
  }
}

TEST_F(SyncStreamTest, RecvAsksForFreeMinusOneCappedAtTheBlock) {
  struct Case {
    int capacity;
    int used;
    int asked;
  };
  const Case cases[] = {{10240, 10140, 99},
                        {10240, 0, 10239},
                        {SyncStream::kReceiveBlock + 100000, 0, SyncStream::kReceiveBlock},
                        {10240, 10238, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "capacity " << c.capacity << " used " << c.used);
    FakeSockets fake;
    SyncStream s(fake, clock);
    s.SetHandler(handler);
    s.AllocateReceiveRing(c.capacity);
    s.Open(FakeSockets::kSocket);
    const std::vector<uint8_t> filler(static_cast<size_t>(c.used), 7);
    s.ReceiveRing().Write(c.used, filler.data());
    // What the first read left in the ring, seen at the next call: a second read right
    // after the full one, or (ring full) the select of a later turn, which empties it.
    int usedAfter = -1;
    auto record = [&] {
      if (usedAfter < 0) usedAfter = s.ReceiveRing().Used();
    };
    fake.onWait = [&](int call, bool& r, bool& w) {
      r = true;
      w = false;
      if (call == 2) {
        record();
        s.ReceiveRing().Reset();
      }
      return 1;
    };
    fake.onRecv = [&](int call, uint8_t* buffer, int len) {
      if (call > 1) {
        record();
        return 0;
      }
      std::fill(buffer, buffer + len, uint8_t{1});
      return len;  // as much as asked for: the ring must still keep one byte free
    };
    s.Pump();
    ASSERT_EQ(fake.recvSizes.size(), 2u);
    EXPECT_EQ(fake.recvSizes[0], c.asked);
    EXPECT_EQ(usedAfter, c.used + c.asked);
  }
}

TEST_F(SyncStreamTest, RingWithOneByteFreeMakesNoRecvAndNoSleep) {
  Open();
  const std::vector<uint8_t> filler(10239, 3);
  stream.ReceiveRing().Write(10239, filler.data());
  sockets.onWait = [&](int call, bool& r, bool& w) {
    r = true;
    w = false;
    if (call == 4) {
      // The patch thread takes bytes out: the pump receives again.
      std::vector<uint8_t> out(1000);
      stream.ReceiveRing().Read(1000, out.data());
    }
    return 1;
  };
  stream.Pump();
  // Turns 1 to 3 had a readable socket and a full ring: no recv, no sleep, and waits of
  // 1 ms (Winsock tells of bytes again only once some are read: a longest wait of 10 ms
  // would hold each full ring that long).
  EXPECT_EQ(sockets.recvSizes, std::vector<int>{1000});
  EXPECT_EQ(clock.Sleeps(), 0);
  EXPECT_EQ(sockets.Count("wait"), 4);
  ASSERT_GE(sockets.waits.size(), 4u);
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(sockets.waits[i].timeoutMs, 1u) << "wait " << i + 1;
}

// A handler whose own store is full (the client's file ring) holds the pump back like a
// full receive ring: nothing is read until it has room, then no more than that room. The
// wait asks the socket nothing, the bytes it left there are read without select, and so
// is the next one after a read that filled its request.
TEST_F(SyncStreamTest, RecvAsksNoMoreThanTheHandlersRoom) {
  class RoomHandler : public RecordingHandler {
   public:
    int ReceiveRoom() override { return room.load(); }
    std::atomic<int> room{0};
  } h;
  h.takeBytes = 1;
  FakeSockets fake;
  SyncStream s(fake, clock);
  s.SetHandler(h);
  s.AllocateReceiveRing(10240);
  s.Open(FakeSockets::kSocket);
  fake.calls.clear();
  int selectsWhileFull = -1;
  clock.onSleep = [&](int n) {
    if (n == 3) {
      selectsWhileFull = fake.Count("wait");
      h.room = 300;  // the store has room again
    }
  };
  fake.onWait = [](int, bool& r, bool& w) {
    r = true;
    w = false;
    return 1;
  };
  fake.onRecv = [&](int call, uint8_t* buffer, int len) {
    if (call == 2) h.room = StreamHandler::kAnyRoom;  // the rest of the file fits
    if (call > 3) return 0;
    std::fill(buffer, buffer + len, uint8_t{1});
    return len;
  };
  s.Pump();
  EXPECT_EQ(selectsWhileFull, 0);
  EXPECT_EQ(clock.Sleeps(), 3);
  EXPECT_EQ(fake.recvSizes, (std::vector<int>{300, 300, 10239, 10239}));
  EXPECT_EQ(fake.calls, (std::vector<std::string>{"recv", "recv", "recv", "recv"}));
}

// Reading again without select lasts while reads fill their request and nothing waits to
// be sent: a short read, a socket with nothing left or bytes to send bring select back.
TEST_F(SyncStreamTest, SelectReturnsAfterAShortReadAnEmptySocketOrBytesToSend) {
  Open();
  handler.takeBytes = 1;  // the ring keeps its room: every read asks as much
  sockets.onWait = [](int, bool& r, bool& w) {
    r = w = true;
    return 1;
  };
  sockets.onRecv = [&](int call, uint8_t* buffer, int len) {
    std::fill(buffer, buffer + len, uint8_t{1});
    switch (call) {
      case 1:
      case 3:
      case 5:
        return len;
      case 2:
        return sockets.Fail(net::wsa::kWouldBlock);
      case 4:
        return len - 1;
      case 6:
        stream.QueueSend(4, "ping");
        return len;
      default:
        return 0;
    }
  };
  sockets.onSend = [](int, const uint8_t*, int len) { return len; };
  stream.Pump();
  // Full, dry | full, short | full, full and a send queued | the send, the close.
  EXPECT_EQ(sockets.calls, (std::vector<std::string>{"wait", "recv", "recv", "wait", "recv", "recv", "wait", "recv",
                                                     "recv", "wait", "send", "recv"}));
  EXPECT_FALSE(FileExists(kLog));
}

// Bytes the handler takes itself need no room in the receive ring: a recv may ask for
// them on top of the ring's room, up to the block.
TEST_F(SyncStreamTest, RecvAsksForWhatTheHandlerTakesBeyondTheRing) {
  struct Case {
    int used;
    int take;
    int asked;
  };
  const Case cases[] = {{0, 5000, 10239 + 5000}, {0, 1 << 30, SyncStream::kReceiveBlock}, {10238, 5000, 1 + 5000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "used " << c.used << " take " << c.take);
    class TakingHandler : public RecordingHandler {
     public:
      int ReceiveTake() override { return take; }
      int take = 0;
    } h;
    h.takeBytes = 1;
    h.take = c.take;
    FakeSockets fake;
    SyncStream s(fake, clock);
    s.SetHandler(h);
    s.AllocateReceiveRing(10240);
    s.Open(FakeSockets::kSocket);
    const std::vector<uint8_t> filler(static_cast<size_t>(c.used), 7);
    s.ReceiveRing().Write(c.used, filler.data());
    fake.onWait = [](int, bool& r, bool& w) {
      r = true;
      w = false;
      return 1;
    };
    fake.onRecv = [](int call, uint8_t* buffer, int len) {
      if (call > 1) return 0;
      std::fill(buffer, buffer + len, uint8_t{1});
      return len;
    };
    s.Pump();
    ASSERT_EQ(fake.recvSizes.size(), 2u);
    EXPECT_EQ(fake.recvSizes[0], c.asked);
  }
}

TEST_F(SyncStreamTest, SendStepComesBeforeReceiveStepInATurn) {
  Open();
  stream.QueueSend(4, "ping");
  sockets.onWait = [](int, bool& r, bool& w) {
    r = w = true;
    return 2;
  };
  stream.Pump();
  EXPECT_EQ(sockets.calls, (std::vector<std::string>{"wait", "send", "recv"}));
}

// A turn that knows of nothing to do waits, at most 10 ms, on the socket and the wake,
// and asks for writability only while bytes are queued; QueueSend (the patch thread's
// packet) and Shutdown raise the wake, and the woken turn sends at once.
TEST_F(SyncStreamTest, IdleTurnsWaitOnSocketAndWakeAndQueuedBytesRaiseTheWake) {
  Open();
  sockets.onWait = [&](int call, bool& r, bool& w) {
    if (call == 2) stream.QueueSend(4, "ping");  // during the wait: it ends with the wake
    if (call == 4) {
      r = true;  // the server's close
      return 1;
    }
    return w ? 1 : 0;
  };
  EXPECT_EQ(stream.Pump(), 0);
  const std::vector<FakeSockets::WaitAsked> asked{{false, 10}, {false, 10}, {true, 10}, {false, 10}};
  EXPECT_EQ(sockets.waits, asked);
  EXPECT_EQ(sockets.calls, (std::vector<std::string>{"wait", "wait", "wait", "send", "wait", "recv"}));
  EXPECT_EQ(sockets.wakesRaised.load(), 1);
  EXPECT_EQ(clock.Sleeps(), 0);
  stream.Shutdown();
  EXPECT_EQ(sockets.wakesRaised.load(), 2);
}

// The patch thread's wait for the pump: a hand-over since the last call answers at once
// and is counted once; the end of the connection counts as one.
TEST_F(SyncStreamTest, AwaitReceivedAnswersEachHandOverOnce) {
  Open();
  EXPECT_FALSE(stream.AwaitReceived(0));
  sockets.onWait = [](int, bool& r, bool&) {
    r = true;
    return 1;
  };
  bool seenBetween = false;
  bool seenTwice = true;
  sockets.onRecv = [&](int call, uint8_t* buffer, int) {
    if (call == 1) {
      buffer[0] = 1;
      return 1;
    }
    seenBetween = stream.AwaitReceived(0);
    seenTwice = stream.AwaitReceived(0);
    return 0;
  };
  stream.Pump();
  EXPECT_TRUE(seenBetween);
  EXPECT_FALSE(seenTwice);
  EXPECT_TRUE(stream.AwaitReceived(0)) << "the close";
  EXPECT_FALSE(stream.AwaitReceived(0));
}

TEST_F(SyncStreamTest, QueueSendOnlyWhileOpenAndOnlyWhatFits) {
  stream.AllocateSendRing(100);
  stream.QueueSend(10, "0123456789");
  EXPECT_EQ(stream.SendRing().Used(), 0);
  Open();
  EXPECT_EQ(stream.SendRing().Capacity(), 100);
  stream.QueueSend(60, Pattern(60).data());
  stream.QueueSend(60, Pattern(60).data());  // does not fit: dropped whole
  EXPECT_EQ(stream.SendRing().Used(), 60);
}

TEST_F(SyncStreamTest, CloseResults) {
  EXPECT_EQ(stream.Close(), 0);  // no socket
  EXPECT_EQ(sockets.closes, 0);
  Open();
  sockets.closeResult = -1;
  EXPECT_EQ(stream.Close(), 0);  // closesocket failed: nothing changes
  EXPECT_TRUE(stream.IsOpen());
  sockets.closeResult = 0;
  EXPECT_EQ(stream.Close(), 1);
  EXPECT_FALSE(stream.IsOpen());
  EXPECT_EQ(stream.Close(), 0);
  EXPECT_EQ(sockets.closes, 2);
  EXPECT_EQ(stream.Pump(), 0);  // no socket: no turn at all
  EXPECT_EQ(sockets.Count("wait"), 0);
}

TEST_F(SyncStreamTest, AfterCloseOrShutdownThePumpEndsWithoutHandlerCallOrLog) {
  for (bool shutdown : {false, true}) {
    SCOPED_TRACE(shutdown ? "shutdown" : "close");
    FakeSockets fake;
    RecordingHandler h;
    SyncStream s(fake, clock);
    s.SetHandler(h);
    s.AllocateReceiveRing(10240);
    s.Open(FakeSockets::kSocket);
    fake.onWait = [&](int call, bool& r, bool& w) {
      r = true;
      if (call == 3) {
        // Another thread ends the stream while this turn's calls are under way.
        if (shutdown) {
          s.Shutdown();
          s.Shutdown();
        } else {
          s.Close();
        }
      }
      (void)w;
      return 2;
    };
    fake.onRecv = [&](int call, uint8_t* buffer, int) {
      if (call >= 3) return fake.Fail(net::wsa::kConnectionReset);
      buffer[0] = 1;
      return 1;
    };
    EXPECT_EQ(s.Pump(), 0);
    EXPECT_EQ(h.Receives(), 2);
    EXPECT_EQ(h.Closes(), 0);
    EXPECT_FALSE(FileExists(kLog));
    EXPECT_EQ(fake.shutdowns, shutdown ? 1 : 0);
  }
}

TEST_F(SyncStreamTest, ShutdownBeforeThePumpStartsEndsItAtOnce) {
  Open();
  stream.Shutdown();
  EXPECT_EQ(sockets.shutdowns, 1);
  EXPECT_TRUE(stream.IsStopping());
  EXPECT_EQ(stream.Pump(), 0);
  EXPECT_EQ(sockets.Count("wait"), 0);
  EXPECT_EQ(handler.Closes(), 0);
}

}  // namespace
