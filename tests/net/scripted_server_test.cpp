// The scripted peer itself, driven by a plain blocking client through the system socket
// seam: what it sends arrives in order, what it receives is recorded, and its closes
// reach the client as an orderly end or a reset.
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "net/socket_api.h"
#include "support/scripted_server.h"

namespace {

// Runs ScriptedServer against a blocking client on loopback. A test chains the server's steps
// before Start, connects to its port, and then checks both ends: the bytes and final recv result
// on the client, and the finish, received bytes and error text on the server. The waits carry time
// limits, so a script that hangs fails its test instead of stopping the run.
constexpr uint32_t kLoopback = 0x0100007f;  // 127.0.0.1 in network byte order

// Gives kInvalidSocket if opening or connecting fails, having closed the socket in the second
// case. A valid handle belongs to the caller, who must close it.
net::SocketHandle ConnectTo(uint16_t port) {
  net::SocketApi& api = net::SystemSockets();
  api.Startup(0x0202);
  net::SocketHandle s = api.OpenTcp();
  if (s == net::kInvalidSocket) return s;
  if (api.Connect(s, kLoopback, port) != 0) {
    api.CloseSocket(s);
    return net::kInvalidSocket;
  }
  return s;
}

// Reads until the peer ends the connection; the result of the last recv stays in last.
std::vector<uint8_t> ReadToEnd(net::SocketHandle s, int& last, int& error) {
  std::vector<uint8_t> bytes;
  uint8_t buffer[4096];
  while ((last = net::SystemSockets().Recv(s, buffer, sizeof buffer)) > 0)
    bytes.insert(bytes.end(), buffer, buffer + last);
  // Asked for straight after the failed recv, before another socket call can replace the error. An
  // orderly end, where recv gives 0, reports 0.
  error = last < 0 ? net::SystemSockets().LastError() : 0;
  return bytes;
}

// The i / 251 term breaks the 256-byte period of i * 7: index 0 gives 0, index 256 gives 1. A lost
// or repeated block therefore shows.
std::vector<uint8_t> Pattern(size_t n) {
  std::vector<uint8_t> bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + i / 251);
  return bytes;
}

TEST(ScriptedServer, PlaysSendsInOrderAndRecordsWhatTheClientSends) {
  const std::vector<uint8_t> big = Pattern(300000);
  ScriptedServer server;
  server.Send("head").SendInPieces(big, 1000, 7).AwaitReceived(5).Send("tail").Close();
  server.Start();
  net::SocketHandle s = ConnectTo(server.Port());
  ASSERT_NE(s, net::kInvalidSocket);
  // Has to come before the reading: the script holds back "tail" and the close until these 5 bytes
  // arrive, so reading to the end first would block.
  ASSERT_EQ(net::SystemSockets().Send(s, "hello", 5), 5);
  int last = 0, error = 0;
  std::vector<uint8_t> got = ReadToEnd(s, last, error);
  EXPECT_EQ(last, 0);
  std::vector<uint8_t> want{'h', 'e', 'a', 'd'};
  want.insert(want.end(), big.begin(), big.end());
  want.insert(want.end(), {'t', 'a', 'i', 'l'});
  // Compared inside EXPECT_TRUE so that a failure prints the two sizes and not 300,008 bytes.
  EXPECT_TRUE(got == want) << "got " << got.size() << " bytes, want " << want.size();
  EXPECT_TRUE(server.WaitFinished(10000));
  EXPECT_TRUE(server.Accepted());
  EXPECT_EQ(server.Received(), (std::vector<uint8_t>{'h', 'e', 'l', 'l', 'o'}));
  EXPECT_EQ(server.Error(), "");
  net::SystemSockets().CloseSocket(s);
}

TEST(ScriptedServer, KeepsReceivingAfterTheScriptUntilTheClientCloses) {
  ScriptedServer server;
  server.Send("x");
  server.Start();
  net::SocketHandle s = ConnectTo(server.Port());
  ASSERT_NE(s, net::kInvalidSocket);
  const std::vector<uint8_t> bytes = Pattern(200000);
  size_t at = 0;
  // A send may take only part of the rest, so the loop goes on from what was accepted. A result of
  // 0 or less ends the test, as it would make no progress.
  while (at < bytes.size()) {
    int n = net::SystemSockets().Send(s, bytes.data() + at, static_cast<int>(bytes.size() - at));
    ASSERT_GT(n, 0);
    at += static_cast<size_t>(n);
  }
  // Waits before the close because the client never reads "x", and closing a socket with unread
  // data can abort the connection and lose bytes still under way.
  EXPECT_TRUE(server.WaitReceived(bytes.size(), 10000));
  // A limit of 0 only asks for the state: the script's one step is no reason to finish while the
  // client is connected.
  EXPECT_FALSE(server.WaitFinished(0));
  net::SystemSockets().CloseSocket(s);
  EXPECT_TRUE(server.WaitFinished(10000));
  EXPECT_TRUE(server.Received() == bytes);
}

TEST(ScriptedServer, ResetReachesTheClientAsConnectionReset) {
  if (!ScriptedServer::ResetIsAbortive()) GTEST_SKIP() << "this platform closes every socket gracefully";
  ScriptedServer server;
  server.Send("abc").Reset();
  server.Start();
  net::SocketHandle s = ConnectTo(server.Port());
  ASSERT_NE(s, net::kInvalidSocket);
  // The reset must have happened before the client reads. The bytes read are ignored, since a
  // reset may discard "abc" before it is delivered.
  ASSERT_TRUE(server.WaitFinished(10000));
  int last = 0, error = 0;
  ReadToEnd(s, last, error);
  EXPECT_EQ(last, -1);
  EXPECT_EQ(error, net::wsa::kConnectionReset);
  net::SystemSockets().CloseSocket(s);
}

TEST(ScriptedServer, GivesUpWaitingForBytesThatNeverCome) {
  ScriptedServer server;
  server.AwaitReceived(10).Send("never");
  server.Start();
  net::SocketHandle s = ConnectTo(server.Port());
  ASSERT_NE(s, net::kInvalidSocket);
  // 3 of the 10 awaited bytes, then the close, so the awaited count can never be reached.
  net::SystemSockets().Send(s, "abc", 3);
  net::SystemSockets().CloseSocket(s);
  EXPECT_TRUE(server.WaitFinished(15000));
  EXPECT_NE(server.Error(), "");
}

TEST(ScriptedServer, DestructorEndsAServerThatNobodyConnectsTo) {
  ScriptedServer server;
  server.Pause(60000);
  server.Start();
  // Leaving the scope must not wait for the accept or the pause.
}

TEST(ScriptedServer, UnusedPortRefusesConnections) {
  const uint16_t port = UnusedPort();
  ASSERT_NE(port, 0);
  // Connects by hand because ConnectTo closes the failed socket before returning, and the error
  // has to be read before that.
  net::SocketApi& api = net::SystemSockets();
  api.Startup(0x0202);
  net::SocketHandle s = api.OpenTcp();
  ASSERT_NE(s, net::kInvalidSocket);
  EXPECT_NE(api.Connect(s, kLoopback, port), 0);
  EXPECT_EQ(api.LastError(), net::wsa::kConnectionRefused);
  api.CloseSocket(s);
}

}  // namespace
