// The stream and its connector against a real TCP peer on 127.0.0.1: bytes both ways,
// the server's close and reset, and the program end with a server that stays connected.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#include "net/stream_connector.h"
#include "net/sync_stream.h"
#include "net_fakes.h"
#include "support/scripted_server.h"
#include "support/temp_folder.h"

namespace {

constexpr uint32_t kLoopback = 0x0100007f;  // 127.0.0.1 in network byte order
constexpr const char* kLog = "syncstream_error.txt";

std::vector<uint8_t> RandomBytes(size_t n, unsigned seed) {
  std::mt19937 random(seed);
  std::vector<uint8_t> bytes(n);
  for (auto& b : bytes) b = static_cast<uint8_t>(random());
  return bytes;
}

// The system seam, watched: whether the pump is inside a wait, and how often it went in.
class WatchedSockets : public net::SocketApi {
 public:
  int Startup(uint16_t v) override { return real_.Startup(v); }
  net::SocketHandle OpenTcp() override { return real_.OpenTcp(); }
  int Connect(net::SocketHandle s, uint32_t a, uint16_t p) override { return real_.Connect(s, a, p); }
  int SetNonBlocking(net::SocketHandle s) override { return real_.SetNonBlocking(s); }
  int Wait(net::SocketHandle s, net::WakeHandle k, bool wr, uint32_t t, bool& r, bool& w) override {
    ++waits;
    inWait.store(true);
    int n = real_.Wait(s, k, wr, t, r, w);
    inWait.store(false);
    return n;
  }
  net::WakeHandle OpenWake() override { return real_.OpenWake(); }
  void RaiseWake(net::WakeHandle k) override { real_.RaiseWake(k); }
  void CloseWake(net::WakeHandle k) override { real_.CloseWake(k); }
  int Send(net::SocketHandle s, const void* b, int l) override { return real_.Send(s, b, l); }
  int Recv(net::SocketHandle s, void* b, int l) override { return real_.Recv(s, b, l); }
  int SetOption(net::SocketHandle s, net::SocketOption o, int v) override {
    return real_.SetOption(s, o, smallBuffers ? std::min(v, 8192) : v);
  }
  int GetOption(net::SocketHandle s, net::SocketOption o, int& v) override { return real_.GetOption(s, o, v); }
  int Shutdown(net::SocketHandle s) override { return real_.Shutdown(s); }
  int CloseSocket(net::SocketHandle s) override { return real_.CloseSocket(s); }
  int LastError() override { return real_.LastError(); }

  std::atomic<int> waits{0};
  std::atomic<bool> inWait{false};
  bool smallBuffers = false;  // socket buffers of 8 KiB: they fill up sooner

 private:
  net::SocketApi& real_ = net::SystemSockets();
};

// The client side as the program has it: a network thread in Connect, the test thread
// in the patch thread's place. Ends the way the program does: Shutdown, then a bounded
// wait for the network thread to leave.
class Client {
 public:
  explicit Client(net::SocketApi& sockets = net::SystemSockets())
      : stream(sockets), connector(port::SystemClock(), sockets) {
    stream.SetHandler(handler);
    stream.AllocateReceiveRing(10240);
    connector.SetStream(stream);
  }
  ~Client() { End(); }

  void Start(uint16_t port) {
    network_ = std::thread([this, port] { result.store(connector.Connect({kLoopback, port})); });
  }
  // Shutdown, then at most 10 s for the network thread to leave the pump.
  bool End() {
    stream.Shutdown();
    const bool ended = WaitFor([&] { return connector.HasEnded(); });
    if (network_.joinable()) network_.join();
    return ended;
  }
  // Takes what has arrived in the receive ring.
  size_t Drain(std::vector<uint8_t>& into) {
    uint8_t buffer[4096];
    int n = stream.ReceiveRing().Read(std::min(stream.ReceiveRing().Used(), static_cast<int>(sizeof buffer)), buffer);
    into.insert(into.end(), buffer, buffer + n);
    return static_cast<size_t>(n);
  }

  RecordingHandler handler;
  SyncStream stream;
  StreamConnector connector;
  std::atomic<int> result{-1};

 private:
  std::thread network_;
};

TEST(StreamTcp, SeveralMegabytesBothWaysArriveByteExact) {
  TempFolder folder;
  // The client sends at most 2,048 bytes a turn and turns fast only while data arrives,
  // so it sends less than it receives.
  const std::vector<uint8_t> down = RandomBytes(8 << 20, 1);
  const std::vector<uint8_t> up = RandomBytes(2 << 20, 2);
  ScriptedServer server;
  server.SendInPieces(down, 65536, 3).AwaitReceived(up.size()).Close();
  server.Start();
  Client client;
  client.Start(server.Port());
  ASSERT_EQ(client.connector.WaitConnected(5000), 0);
  for (size_t at = 0; at < up.size(); at += 1000) {
    client.stream.QueueSend(static_cast<int>(std::min<size_t>(1000, up.size() - at)), up.data() + at);
  }
  std::vector<uint8_t> got;
  got.reserve(down.size());
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!(client.connector.HasEnded() && client.stream.ReceiveRing().Used() == 0)) {
    ASSERT_LT(std::chrono::steady_clock::now(), end) << "got " << got.size() << " bytes";
    if (client.Drain(got) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(got == down) << "got " << got.size() << " of " << down.size() << " bytes";
  EXPECT_TRUE(server.WaitFinished(10000));
  EXPECT_TRUE(server.Received() == up) << "server got " << server.Received().size() << " of " << up.size();
  EXPECT_EQ(server.Error(), "");
  EXPECT_EQ(client.handler.Closes(), 1);
  EXPECT_EQ(client.result.load(), 0);
  EXPECT_FALSE(FileExists(kLog));
}

TEST(StreamTcp, ServerCloseCallsOnCloseOnceAndLogsNothing) {
  TempFolder folder;
  ScriptedServer server;
  server.Send("abc").Close();
  server.Start();
  Client client;
  client.Start(server.Port());
  ASSERT_TRUE(WaitFor([&] { return client.connector.HasEnded(); }));
  EXPECT_EQ(client.result.load(), 0);
  EXPECT_EQ(client.handler.Closes(), 1);
  std::vector<uint8_t> got;
  client.Drain(got);
  EXPECT_EQ(got, (std::vector<uint8_t>{'a', 'b', 'c'}));
  EXPECT_TRUE(client.connector.IsConnected());  // nothing clears the flag
  EXPECT_TRUE(client.stream.IsOpen());          // the pump does not close the socket
  EXPECT_FALSE(FileExists(kLog));
}

TEST(StreamTcp, ServerResetIsLoggedWith10054ThenOnClose) {
  if (!ScriptedServer::ResetIsAbortive()) GTEST_SKIP() << "this platform closes every socket gracefully";
  TempFolder folder;
  ScriptedServer server;
  server.AwaitReceived(2).Reset();
  server.Start();
  Client client;
  client.Start(server.Port());
  ASSERT_EQ(client.connector.WaitConnected(5000), 0);
  client.stream.QueueSend(2, "hi");
  ASSERT_TRUE(WaitFor([&] { return client.connector.HasEnded(); }));
  EXPECT_EQ(client.handler.Closes(), 1);
  std::vector<uint8_t> log = ReadFileBytes(kLog);
  EXPECT_EQ(std::string(log.begin(), log.end()), "syncStream recv Error:10054\n");
}

TEST(StreamTcp, ShutdownEndsThePumpOfAServerThatStaysConnected) {
  TempFolder folder;
  ScriptedServer server;
  server.Send("x").Pause(60000);
  server.Start();
  Client client;
  client.Start(server.Port());
  ASSERT_EQ(client.connector.WaitConnected(5000), 0);
  ASSERT_TRUE(WaitFor([&] { return client.handler.Queued().size() == 1; }));
  EXPECT_FALSE(client.connector.HasEnded());
  EXPECT_TRUE(client.End());
  EXPECT_EQ(client.result.load(), 0);
  EXPECT_EQ(client.handler.Closes(), 0);
  EXPECT_FALSE(FileExists(kLog));
}

// With waits far longer than any test, only the wakes move the exchange on: the queued
// ping leaves a pump waiting on an idle connection at once, and the patch thread's wait
// ends with the pong's arrival, and again with the server's close.
TEST(StreamTcp, QueuedAndArrivingBytesEndTheWaitsOfBothThreads) {
  TempFolder folder;
  ScriptedServer server;
  server.AwaitReceived(4).Send(std::string("pong")).AwaitReceived(8).Close();
  server.Start();
  WatchedSockets sockets;
  Client client(sockets);
  client.stream.SetLongestWait(600000);
  client.Start(server.Port());
  ASSERT_EQ(client.connector.WaitConnected(5000), 0);
  ASSERT_TRUE(WaitFor([&] { return sockets.inWait.load(); })) << "the pump waits on the idle connection";
  std::vector<uint8_t> got;
  client.stream.QueueSend(4, "ping");
  while (got.size() < 4) {
    ASSERT_TRUE(client.stream.AwaitReceived(20000)) << "got " << got.size();
    client.Drain(got);
  }
  // The second wait ends with the close: the pump's end is a hand-over too, after OnClose.
  client.stream.QueueSend(4, "ping");
  while (client.handler.Closes() == 0) ASSERT_TRUE(client.stream.AwaitReceived(20000));
  EXPECT_EQ(got, (std::vector<uint8_t>{'p', 'o', 'n', 'g'}));
  EXPECT_TRUE(server.WaitFinished(10000));
  EXPECT_EQ(server.Received(), (std::vector<uint8_t>{'p', 'i', 'n', 'g', 'p', 'i', 'n', 'g'}));
  EXPECT_EQ(client.handler.Closes(), 1);
}

TEST(StreamTcp, ShutdownWakesAPumpBlockedInItsWait) {
  TempFolder folder;
  ScriptedServer server;
  server.Pause(60000);  // reads nothing: the client's buffers fill up
  server.Start();
  WatchedSockets sockets;
  sockets.smallBuffers = true;
  Client client(sockets);
  client.stream.SetLongestWait(600000);  // only the shutdown can end the wait in time
  client.Start(server.Port());
  ASSERT_EQ(client.connector.WaitConnected(5000), 0);
  const std::vector<uint8_t> bytes = RandomBytes(5000000, 4);
  client.stream.QueueSend(static_cast<int>(bytes.size()), bytes.data());
  // Blocked: inside a wait, and no new wait for a while.
  bool blocked = WaitFor(
      [&] {
        const int before = sockets.waits.load();
        if (!sockets.inWait.load()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return sockets.inWait.load() && sockets.waits.load() == before;
      },
      20000);
  ASSERT_TRUE(blocked) << "the pump never blocked; send ring holds " << client.stream.SendRing().Used();
  EXPECT_GT(client.stream.SendRing().Used(), 0);
  EXPECT_TRUE(client.End());
  EXPECT_EQ(client.handler.Closes(), 0);
  EXPECT_FALSE(FileExists(kLog));
}

}  // namespace
