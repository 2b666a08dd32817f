// The connector: a failed attempt (refused, unresolvable) and how WaitConnected counts its
// time-out from the connect start time, on a clock that moves only by the waits' sleeps.
#include "net/stream_connector.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "net/sync_stream.h"
#include "net_fakes.h"
#include "support/scripted_server.h"
#include "support/temp_folder.h"

namespace {

constexpr uint32_t kLoopback = 0x0100007f;  // 127.0.0.1 in network byte order

TEST(StreamConnector, FailedAttemptsReturn0AndLetWaitConnectedTimeOut) {
  ScriptedServer bystander;  // a server on the port must not be reached through 0.0.0.0
  bystander.Start();
  uint32_t unresolved = 1;
  EXPECT_FALSE(net::ResolveServerAddress("no-such-host.invalid", unresolved));
  struct Case {
    const char* what;
    ServerAddress server;
  };
  const Case cases[] = {
      {"refused", {kLoopback, UnusedPort()}},
      {"unresolvable name", {unresolved, bystander.Port()}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempFolder folder;
    StepClock clock(1000);
    RecordingHandler handler;
    SyncStream stream;
    stream.SetHandler(handler);
    StreamConnector connector(clock);
    connector.SetStream(stream);
    EXPECT_EQ(connector.Connect(c.server), 0);
    EXPECT_FALSE(connector.IsConnected());
    EXPECT_TRUE(connector.HasEnded());
    EXPECT_FALSE(stream.IsOpen());
    EXPECT_EQ(handler.Closes(), 0);
    EXPECT_FALSE(FileExists("syncstream_error.txt"));
    // Start 1000, time-out 5000: the poll at 6000 is not late yet, the one at 6010 is.
    EXPECT_EQ(connector.WaitConnected(5000), 1);
    EXPECT_EQ(clock.Now(), 6010u);
    EXPECT_EQ(clock.Sleeps(), 501);
  }
  EXPECT_FALSE(bystander.Accepted());
}

TEST(StreamConnector, TimeOutCountsElapsedTimeAcrossTheTickWrap) {
  struct Case {
    uint32_t start;
    int sleeps;
  };
  // Near the wrap the sum start + timeout overflows; the wait must still last 5,000 ms.
  // A tick of 0 at the start is taken as the tick before it.
  const Case cases[] = {{1000, 501}, {0xFFFFF000u, 501}, {0xFFFFFFFFu, 501}, {0, 500}};
  TempFolder folder;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start);
    FakeSockets sockets;
    sockets.onConnect = [&](int) { return sockets.Fail(net::wsa::kConnectionRefused); };
    StepClock clock(c.start);
    SyncStream stream(sockets, clock);
    StreamConnector connector(clock, sockets);
    connector.SetStream(stream);
    EXPECT_EQ(connector.Connect({kLoopback, 7431}), 0);
    EXPECT_EQ(sockets.closes, 1);  // the failed attempt's socket is not leaked
    EXPECT_EQ(connector.WaitConnected(5000), 1);
    EXPECT_EQ(clock.Sleeps(), c.sleeps);
  }
}

// Keepalive is asked for on the connected socket only, before the stream pumps.
TEST(StreamConnector, ConnectedSocketGetsKeepAlive) {
  TempFolder folder;
  for (bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "refused" : "connected");
    FakeSockets sockets;
    if (refused) sockets.onConnect = [&](int) { return sockets.Fail(net::wsa::kConnectionRefused); };
    sockets.onWait = [](int, bool& r, bool&) {
      r = true;
      return 1;
    };
    StepClock clock;
    RecordingHandler handler;
    SyncStream stream(sockets, clock);
    stream.SetHandler(handler);
    StreamConnector connector(clock, sockets);
    connector.SetStream(stream);
    connector.Connect({kLoopback, 7431});
    EXPECT_EQ(sockets.keepAlives, refused ? 0 : 1);
  }
}

// A connection on the scripted seam whose connect waits for the test's word; the pump
// then ends at once (the server's close).
class GatedConnection {
 public:
  explicit GatedConnection(StepClock& clock) : stream_(sockets_), connector_(clock, sockets_) {
    stream_.SetHandler(handler_);
    connector_.SetStream(stream_);
    sockets_.onConnect = [this](int) {
      entered_.set_value();
      gate_.get_future().wait_for(std::chrono::seconds(10));
      return 0;
    };
    sockets_.onWait = [](int, bool& r, bool&) {
      r = true;
      return 1;
    };
  }
  ~GatedConnection() {
    Open();
    if (thread_.joinable()) thread_.join();
  }
  void Start() {
    thread_ = std::thread([this] { connector_.Connect({kLoopback, 7431}); });
    entered_.get_future().wait_for(std::chrono::seconds(10));
  }
  void Open() {
    if (!opened_) gate_.set_value();
    opened_ = true;
  }
  StreamConnector& Connector() { return connector_; }

 private:
  TempFolder folder_;  // where a log line would land
  FakeSockets sockets_;
  RecordingHandler handler_;
  SyncStream stream_;
  StreamConnector connector_;
  std::promise<void> entered_;
  std::promise<void> gate_;
  bool opened_ = false;
  std::thread thread_;
};

TEST(StreamConnector, WaitConnectedHasNoLimitBeforeTheAttemptStarts) {
  StepClock clock(1000);
  GatedConnection connection(clock);
  clock.onSleep = [&](int n) {
    if (n != 10000) return;  // 100 s with no attempt started
    connection.Start();
    connection.Open();
    ASSERT_TRUE(WaitFor([&] { return connection.Connector().IsConnected(); }));
  };
  EXPECT_EQ(connection.Connector().WaitConnected(5000), 0);
  EXPECT_EQ(clock.Sleeps(), 10000);
}

TEST(StreamConnector, ConnectionDuringTheLastSleepStillCounts) {
  StepClock clock(1000);
  GatedConnection connection(clock);
  connection.Start();  // start time 1000
  clock.onSleep = [&](int n) {
    if (n != 501) return;  // the sleep that takes the time past 6000
    connection.Open();
    ASSERT_TRUE(WaitFor([&] { return connection.Connector().IsConnected(); }));
  };
  EXPECT_EQ(connection.Connector().WaitConnected(5000), 0);
  EXPECT_EQ(clock.Sleeps(), 501);
  // Once connected, the answer comes at once without a sleep.
  EXPECT_EQ(connection.Connector().WaitConnected(5000), 0);
  EXPECT_EQ(clock.Sleeps(), 501);
}

TEST(ResolveServerAddress, DigitsGoThroughInetAddrOtherNamesAreResolved) {
  struct Case {
    const char* host;
    bool ok;
    uint32_t address;  // network byte order
  };
  const Case cases[] = {
      {"127.0.0.1", true, 0x0100007f},         {"1.2.3", true, 0x03000201},  // inet_addr's short forms: 1.2.0.3
      {"10.0.0.1x", false, 0xFFFFFFFFu},                                     // no address: used as it comes
      {"255.255.255.255", false, 0xFFFFFFFFu}, {"localhost", true, 0x0100007f},
      {"no-such-host.invalid", false, 0},      {"", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    uint32_t address = 12345;
    EXPECT_EQ(net::ResolveServerAddress(c.host, address), c.ok);
    EXPECT_EQ(address, c.address);
  }
}

}  // namespace
