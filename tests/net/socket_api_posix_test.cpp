// POSIX only: signals (a terminal front end gets SIGWINCH, say) must not break the
// connection, as Winsock knows no signals. A handler installed without SA_RESTART makes
// every blocking call in the network thread liable to fail with EINTR.
#include <gtest/gtest.h>
#include <pthread.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>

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

std::atomic<int> signalsSeen{0};
void CountSignal(int) { ++signalsSeen; }

// Real sockets with 8 KiB buffers, so the pump often waits in poll, send and recv.
class SmallBufferSockets : public net::SocketApi {
 public:
  int Startup(uint16_t v) override { return real_.Startup(v); }
  net::SocketHandle OpenTcp() override { return real_.OpenTcp(); }
  int Connect(net::SocketHandle s, uint32_t a, uint16_t p) override { return real_.Connect(s, a, p); }
  int SetNonBlocking(net::SocketHandle s) override { return real_.SetNonBlocking(s); }
  int Wait(net::SocketHandle s, net::WakeHandle k, bool wr, uint32_t t, bool& r, bool& w) override {
    return real_.Wait(s, k, wr, t, r, w);
  }
  net::WakeHandle OpenWake() override { return real_.OpenWake(); }
  void RaiseWake(net::WakeHandle k) override { real_.RaiseWake(k); }
  void CloseWake(net::WakeHandle k) override { real_.CloseWake(k); }
  int Send(net::SocketHandle s, const void* b, int l) override { return real_.Send(s, b, l); }
  int Recv(net::SocketHandle s, void* b, int l) override { return real_.Recv(s, b, l); }
  int SetOption(net::SocketHandle s, net::SocketOption o, int) override { return real_.SetOption(s, o, 8192); }
  int GetOption(net::SocketHandle s, net::SocketOption o, int& v) override { return real_.GetOption(s, o, v); }
  int Shutdown(net::SocketHandle s) override { return real_.Shutdown(s); }
  int CloseSocket(net::SocketHandle s) override { return real_.CloseSocket(s); }
  int LastError() override { return real_.LastError(); }

 private:
  net::SocketApi& real_ = net::SystemSockets();
};

TEST(PosixSockets, SignalsDuringTheTransferDoNotEndTheConnection) {
  struct sigaction action {};
  struct sigaction previous {};
  action.sa_handler = CountSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

  TempFolder folder;
  std::mt19937 random(9);
  std::vector<uint8_t> up(400000);
  for (auto& b : up) b = static_cast<uint8_t>(random());
  ScriptedServer server;
  server.Pause(300).AwaitReceived(up.size()).Close();
  server.Start();

  SmallBufferSockets sockets;
  RecordingHandler handler;
  SyncStream stream(sockets);
  stream.SetHandler(handler);
  stream.AllocateReceiveRing(10240);
  StreamConnector connector(port::SystemClock(), sockets);
  connector.SetStream(stream);
  std::thread network([&] { connector.Connect({0x0100007f, server.Port()}); });
  ASSERT_EQ(connector.WaitConnected(5000), 0);
  stream.QueueSend(static_cast<int>(up.size()), up.data());

  // Signals at the network thread until the connection has ended (at most 20 s).
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!connector.HasEnded() && std::chrono::steady_clock::now() < end) {
    pthread_kill(network.native_handle(), SIGUSR1);
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  stream.Shutdown();
  network.join();
  sigaction(SIGUSR1, &previous, nullptr);

  EXPECT_GT(signalsSeen.load(), 0);
  EXPECT_TRUE(server.Received() == up) << "server got " << server.Received().size() << " of " << up.size();
  EXPECT_EQ(handler.Closes(), 1);  // the server's close, nothing earlier
  EXPECT_FALSE(FileExists("syncstream_error.txt"));
}

// A dead link must be found by the system: keepalive with probes after 30 s of silence.
TEST(PosixSockets, KeepAliveIsOnWithShortProbeTimes) {
  ScriptedServer server;
  server.Start();
  net::SocketApi& sockets = net::SystemSockets();
  const net::SocketHandle s = sockets.OpenTcp();
  ASSERT_NE(s, net::kInvalidSocket);
  ASSERT_EQ(sockets.Connect(s, 0x0100007f, server.Port()), 0);
  ASSERT_EQ(sockets.SetKeepAlive(s), 0);
  auto option = [&](int level, int name) {
    int value = -1;
    socklen_t len = sizeof value;
    EXPECT_EQ(getsockopt(static_cast<int>(s), level, name, &value, &len), 0);
    return value;
  };
  EXPECT_EQ(option(SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPIDLE), 30);
  EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPINTVL), 10);
  EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPCNT), 3);
  sockets.CloseSocket(s);
}

// An address that never answers (its SYNs dropped, as a server switched off or a
// firewall does) costs its attempt's bound, then 10060, and the next address is tried.
// The listener's full backlog makes the drop: with backlog 0 the one queued connection
// fills it and later SYNs go unanswered.
TEST(PosixSockets, ConnectWithinGivesUpASilentAddressAfterItsBound) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = net::InetAddr("127.0.0.3");
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 0), 0);
  socklen_t len = sizeof addr;
  getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  const uint16_t port = ntohs(addr.sin_port);
  net::SocketApi& sockets = net::SystemSockets();
  const net::Endpoint silent = net::Endpoint::V4(net::InetAddr("127.0.0.3"), port);
  const net::SocketHandle filler = sockets.OpenTcpFor(silent.family);
  ASSERT_EQ(sockets.ConnectWithin(filler, silent, 2000), 0);

  const net::SocketHandle s = sockets.OpenTcpFor(silent.family);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(sockets.ConnectWithin(s, silent, 300), -1);
  EXPECT_EQ(sockets.LastError(), net::wsa::kTimedOut);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  EXPECT_GE(ms.count(), 290);
  sockets.CloseSocket(s);
  sockets.CloseSocket(filler);
  close(listener);
}

}  // namespace
