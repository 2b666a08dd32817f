// A fleet behind one name: the addresses a host resolves to, as text and in order, and the
// connector trying each in turn (scripted seam, and real sockets on loopback addresses
// where the first is down), with every failure traced and logged.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "net/stream_connector.h"
#include "net/sync_stream.h"
#include "net_fakes.h"
#include "support/scripted_server.h"
#include "support/temp_folder.h"
#include "support/trace_capture.h"
#include "ui/trace.h"

namespace {

net::Endpoint V6(std::initializer_list<unsigned> groups, uint32_t scope = 0, uint16_t port = 7431) {
  net::Endpoint e;
  e.family = net::Endpoint::Family::V6;
  e.port = port;
  int i = 0;
  for (unsigned g : groups) {
    e.address[i++] = static_cast<uint8_t>(g >> 8);
    e.address[i++] = static_cast<uint8_t>(g);
  }
  e.scopeId = scope;
  return e;
}

net::Endpoint V4(const char* dotted, uint16_t port) { return net::Endpoint::V4(net::InetAddr(dotted), port); }

std::string Text(const net::Endpoint& e) {
  char text[64];
  net::EndpointText(e, text, sizeof text);
  return text;
}

std::string LogText() {
  if (!FileExists("syncstream_error.txt")) return "";
  std::vector<uint8_t> bytes = ReadFileBytes("syncstream_error.txt");
  std::string text(bytes.begin(), bytes.end());
  // Text mode writes CR LF on Windows.
  std::string out;
  for (char c : text)
    if (c != '\r') out += c;
  return out;
}

TEST(EndpointText, WritesAddressesAsPeopleDo) {
  struct Case {
    net::Endpoint endpoint;
    const char* text;
  };
  const Case cases[] = {
      {V4("127.0.0.2", 7431), "127.0.0.2"},
      {V4("255.255.255.255", 7431), "255.255.255.255"},
      {V6({0, 0, 0, 0, 0, 0, 0, 1}), "::1"},
      {V6({0, 0, 0, 0, 0, 0, 0, 0}), "::"},
      {V6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 1}), "2001:db8::1"},
      {V6({0x2001, 0xdb8, 0, 0, 1, 0, 0, 1}), "2001:db8::1:0:0:1"},     // the first of two equal runs
      {V6({0x2001, 0xdb8, 0, 1, 1, 1, 1, 1}), "2001:db8:0:1:1:1:1:1"},  // one zero group stays
      {V6({1, 0, 0, 0, 0, 0, 0, 0}), "1::"},
      {V6({0xfe80, 0, 0, 0, 0, 0, 0, 0xabcd}, 3), "fe80::abcd%3"},
      {V6({0, 0, 0, 0, 0, 0xffff, 0x7f00, 1}), "::ffff:7f00:1"},
  };
  for (const Case& c : cases) EXPECT_EQ(Text(c.endpoint), c.text);
  char small[4];
  net::EndpointText(V4("127.0.0.2", 1), small, sizeof small);
  EXPECT_STREQ(small, "127");
}

TEST(ResolveServerEndpoints, EveryAddressOfTheNameWithThePort) {
  struct Case {
    const char* host;
    bool ok;
    std::vector<std::string> addresses;  // empty: only "contains" is checked
    const char* contains;
  };
  const Case cases[] = {
      {"127.0.0.1", true, {"127.0.0.1"}, nullptr},
      {"1.2.3", true, {"1.2.0.3"}, nullptr},               // inet_addr's short forms
      {"10.0.0.1x", false, {"255.255.255.255"}, nullptr},  // no address: used as it comes
      {"2001:db8::5", true, {"2001:db8::5"}, nullptr},     // digits that inet_addr refuses
      {"::1", true, {"::1"}, nullptr},
      {"localhost", true, {}, "127.0.0.1"},
      {"no-such-host.invalid", false, {"0.0.0.0"}, nullptr},
      {"", false, {"0.0.0.0"}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    std::vector<net::Endpoint> endpoints;
    int error = -1;
    EXPECT_EQ(net::ResolveServerEndpoints(c.host, 7431, endpoints, error), c.ok);
    EXPECT_EQ(error != 0, !c.ok) << error;
    ASSERT_FALSE(endpoints.empty());
    std::vector<std::string> texts;
    for (const net::Endpoint& e : endpoints) {
      EXPECT_EQ(e.port, 7431);
      texts.push_back(Text(e));
    }
    if (c.contains == nullptr) {
      EXPECT_EQ(texts, c.addresses);
    } else {
      EXPECT_NE(std::find(texts.begin(), texts.end(), c.contains), texts.end());
      EXPECT_LE(texts.size(), net::kMostEndpoints);
    }
  }
}

// A scripted seam that answers each address's connect from a table and records the
// addresses and time-outs asked for.
class FleetSockets : public FakeSockets {
 public:
  std::vector<std::pair<std::string, int>> answers;  // address, Winsock error (0: connects)
  std::vector<std::string> tried;
  std::vector<uint32_t> bounds;
  std::function<void(size_t attempt)> onAttempt;

  net::SocketHandle OpenTcpFor(net::Endpoint::Family family) override {
    if (family == net::Endpoint::Family::V6 && noIPv6) {
      Fail(net::wsa::kAddressFamily);
      return net::kInvalidSocket;
    }
    return OpenTcp();
  }
  int ConnectWithin(net::SocketHandle, const net::Endpoint& e, uint32_t timeoutMs) override {
    calls.push_back("connect");
    tried.push_back(Text(e));
    bounds.push_back(timeoutMs);
    if (onAttempt) onAttempt(tried.size());
    for (const auto& [address, error] : answers) {
      if (address == Text(e)) return error == 0 ? 0 : Fail(error);
    }
    return Fail(net::wsa::kConnectionRefused);
  }
  bool noIPv6 = false;
};

TEST(StreamConnector, TriesEachAddressInTurnAndTracesEveryFailure) {
  TempFolder folder;
  TraceCapture traces;
  FleetSockets sockets;
  sockets.answers = {{"10.0.0.1", net::wsa::kTimedOut},
                     {"2001:db8::2", net::wsa::kNetworkUnreachable},
                     {"10.0.0.3", 0},
                     {"10.0.0.4", 0}};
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
  const std::vector<net::Endpoint> fleet = {V4("10.0.0.1", 7431), V6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 2}),
                                            V4("10.0.0.3", 7431), V4("10.0.0.4", 7431)};
  connector.ConnectToEndpoints("patch.example", fleet, 5000, TraceHook);
  EXPECT_TRUE(connector.IsConnected());
  EXPECT_EQ(handler.Closes(), 1);  // the fake's recv reports the close: the pump ran
  EXPECT_EQ(sockets.tried, (std::vector<std::string>{"10.0.0.1", "2001:db8::2", "10.0.0.3"}));
  EXPECT_EQ(sockets.bounds, (std::vector<uint32_t>{5000, 5000, 5000}));
  EXPECT_EQ(sockets.closes, 2);  // the failed attempts' sockets, not the connected one
  EXPECT_EQ(LogText(),
            "syncStream connect Error:10060 host patch.example address 10.0.0.1 port 7431\n"
            "syncStream connect Error:10051 host patch.example address 2001:db8::2 port 7431\n");
  EXPECT_TRUE(traces.Contains(
      "connect to patch.example at 10.0.0.1 port 7431 failed: error 10060 after 0 ms (address 1 of 4)"));
  EXPECT_TRUE(traces.Contains(
      "connect to patch.example at 2001:db8::2 port 7431 failed: error 10051 after 0 ms (address 2 of 4)"));
  EXPECT_TRUE(traces.Contains("connected to patch.example at 10.0.0.3 port 7431"));
}

TEST(StreamConnector, WhenEveryAddressFailsTheWaitCountsFromTheLastAttempt) {
  TempFolder folder;
  TraceCapture traces;
  FleetSockets sockets;
  sockets.noIPv6 = true;  // a socket that cannot be made is a failure of that address
  StepClock clock(1000);
  // Each attempt takes 2 s of the clock, as a slow refusal would.
  sockets.onAttempt = [&](size_t) { clock.Set(clock.Now() + 2000); };
  SyncStream stream(sockets, clock);
  RecordingHandler handler;
  stream.SetHandler(handler);
  StreamConnector connector(clock, sockets);
  connector.SetStream(stream);
  connector.ConnectToEndpoints("patch.example", {V4("10.0.0.1", 7431), V6({1}), V4("10.0.0.3", 7431)}, 5000, TraceHook);
  EXPECT_FALSE(connector.IsConnected());
  EXPECT_TRUE(connector.HasEnded());
  EXPECT_EQ(sockets.tried, (std::vector<std::string>{"10.0.0.1", "10.0.0.3"}));
  EXPECT_TRUE(
      traces.Contains("connect to patch.example at 1:: port 7431 failed: error 10047 after 0 ms (address 2 of 3)"));
  // The last attempt started at 3000: the poll at 8000 is not late yet, the one at 8010 is.
  EXPECT_EQ(connector.WaitConnected(5000), 1);
  EXPECT_EQ(clock.Now(), 8010u);
}

TEST(StreamConnector, NameWithoutAddressIsTracedAndLoggedAndTimesOut) {
  TempFolder folder;
  TraceCapture traces;
  FleetSockets sockets;
  StepClock clock(1000);
  SyncStream stream(sockets, clock);
  RecordingHandler handler;
  stream.SetHandler(handler);
  StreamConnector connector(clock, sockets);
  connector.SetStream(stream);
  connector.ConnectToHost("no-such-host.invalid", 7431, 5000, TraceHook);
  EXPECT_EQ(sockets.tried, (std::vector<std::string>{"0.0.0.0"}));
  const std::string log = LogText();
  EXPECT_EQ(log.rfind("syncStream resolve Error:", 0), 0u) << log;
  EXPECT_NE(log.find(" host no-such-host.invalid\nsyncStream connect Error:10061 host no-such-host.invalid address "
                     "0.0.0.0 port 7431\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(connector.WaitConnected(5000), 1);
}

// The wait must not give up in the moment between one address's time-out and the next
// address's start: the connector's attempt ends at the same time-out as the wait.
TEST(StreamConnector, WaitDoesNotEndBetweenTwoAttempts) {
  TempFolder folder;
  FleetSockets sockets;
  sockets.answers = {{"10.0.0.2", 0}};
  sockets.onWait = [](int, bool& r, bool&) {
    r = true;
    return 1;
  };
  StepClock clock(1000);
  std::atomic<bool> release{false};
  std::atomic<bool> inFirst{false};
  sockets.onAttempt = [&](size_t n) {
    if (n != 1) return;
    inFirst = true;
    WaitFor([&] { return release.load(); });
  };
  SyncStream stream(sockets, clock);
  RecordingHandler handler;
  stream.SetHandler(handler);
  StreamConnector connector(clock, sockets);
  connector.SetStream(stream);
  std::thread network([&] {
    connector.ConnectToEndpoints("patch.example", {V4("10.0.0.1", 7431), V4("10.0.0.2", 7431)}, 5000, nullptr);
  });
  ASSERT_TRUE(WaitFor([&] { return inFirst.load(); }));
  // 5,500 ms into the first attempt (past the time-out, within the hand-over) the
  // connector moves on, and the second address connects.
  clock.onSleep = [&](int n) {
    if (n != 550) return;
    release = true;
    ASSERT_TRUE(WaitFor([&] { return connector.IsConnected(); }));
  };
  EXPECT_EQ(connector.WaitConnected(5000), 0);
  network.join();
}

// Real sockets: the fleet is 127.0.0.2 (nothing listens there), then the IPv6 loopback
// (nothing listens there either, where the system has IPv6 at all), then the server on
// 127.0.0.1.
TEST(StreamConnector, RealSocketsFailOverFromADownAddress) {
  TempFolder folder;
  TraceCapture traces;
  ScriptedServer server;
  server.Send(std::string("\x00", 1)).Close();
  server.Start();
  RecordingHandler handler;
  SyncStream stream;
  stream.SetHandler(handler);
  StreamConnector connector;
  connector.SetStream(stream);
  const net::Endpoint loopback6 = V6({0, 0, 0, 0, 0, 0, 0, 1}, 0, server.Port());
  connector.ConnectToEndpoints(
      "fleet.test", {V4("127.0.0.2", server.Port()), loopback6, V4("127.0.0.1", server.Port())}, 5000, TraceHook);
  EXPECT_TRUE(connector.IsConnected());
  EXPECT_TRUE(server.Accepted());
  const std::string log = LogText();
  const std::string port = std::to_string(server.Port());
  EXPECT_EQ(log.rfind("syncStream connect Error:10061 host fleet.test address 127.0.0.2 port " + port + "\n", 0), 0u)
      << log;
  EXPECT_NE(log.find("address ::1 port " + port + "\n"), std::string::npos) << log;
  EXPECT_TRUE(traces.Contains("connected to fleet.test at 127.0.0.1 port " + port));
}

}  // namespace
