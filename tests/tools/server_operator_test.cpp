// kespatch-server as an operator meets it on a patch day: the PROXY header from a load
// balancer, the per-address limit and the OP_HELLO deadline against a host that holds
// slots, refusals summed up in the log, the metrics endpoint read with Prometheus' own
// parser, JSON log lines, and log lines that cannot carry a terminal's escape sequences.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>

#include "protocol/server_packets.h"
#include "proxy_header.h"
#include "root/printable.h"
#include "support/temp_folder.h"
#include "tool_fixture.h"

using namespace tooltest;

namespace {

std::string V2Header(uint8_t command, uint8_t family, const std::vector<uint8_t>& body) {
  std::string h = std::string("\r\n\r\n\0\r\nQUIT\n", 12);
  h += static_cast<char>(0x20 | command);
  h += static_cast<char>(family);
  h += static_cast<char>(body.size() >> 8);
  h += static_cast<char>(body.size() & 0xFF);
  h.append(body.begin(), body.end());
  return h;
}

// 192.0.2.7:56324 -> 198.51.100.1:7431, then a TLV of 3 bytes a balancer may add.
const std::vector<uint8_t> kV4Body = {192, 0, 2, 7, 198, 51, 100, 1, 0xDC, 0x04, 0x1D, 0x07, 0x01, 0x00, 0x00};

server::ProxyHeader Parse(const std::string& bytes) {
  return server::ParseProxyHeader(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// What server_output.py makes of text in mode: its lines, or a failure.
std::vector<std::string> ParsedBy(const std::string& mode, const std::string& text, const fs::path& scratch) {
  std::string error;
  std::vector<std::string> lines = ParseServerOutput(mode, text, scratch, error);
  EXPECT_EQ(error, "") << mode << " did not parse:\n" << text;
  return lines;
}

std::map<std::string, double> Scrape(uint16_t port, const fs::path& scratch) {
  std::string error;
  std::map<std::string, double> samples = ScrapeMetrics(port, scratch, error);
  EXPECT_EQ(error, "");
  return samples;
}

// Waits (up to 30 s) until the sample has value.
bool WaitForSample(uint16_t port, const fs::path& scratch, const std::string& sample, double value) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < until) {
    std::string error;
    std::map<std::string, double> samples = ScrapeMetrics(port, scratch, error);
    if (samples.count(sample) && samples[sample] == value) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

bool Contains(const std::vector<std::string>& lines, const std::string& text) {
  for (const std::string& l : lines)
    if (l.find(text) != std::string::npos) return true;
  return false;
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string all;
  for (const std::string& l : lines) all += l + "\n";
  return all;
}

class OperatorTest : public ::testing::Test {
 protected:
  void SetUp() override { WriteTree(root, {{"1/a.txt", "a"}, {"2/b.txt", "bb"}}); }
  TempFolder temp;
  fs::path root = temp.Path() / "root";
};

}  // namespace

TEST(ProxyHeader, ParsesBothVersionsAndRefusesAnythingElse) {
  using State = server::ProxyHeader::State;
  const std::string v1 = "PROXY TCP4 192.0.2.7 198.51.100.1 56324 7431\r\n";
  struct Case {
    std::string bytes;
    State state;
    size_t length;
    std::string address;  // "" when the header names no player
    uint16_t port;
  } cases[] = {
      {v1 + "\x01rest", State::Done, v1.size(), "192.0.2.7", 56324},
      {"PROXY TCP6 2001:db8::7 2001:db8::1 40000 7431\r\n", State::Done, 47, "2001:db8::7", 40000},
      {"PROXY UNKNOWN\r\n", State::Done, 15, "", 0},
      {"PROXY UNKNOWN ffff::1 ffff::2 1 2\r\n", State::Done, 35, "", 0},
      {v1.substr(0, 20), State::NeedMore, 0, "", 0},
      {"PRO", State::NeedMore, 0, "", 0},
      {"PROXY TCP4 192.0.2.7 198.51.100.1 56324 7431\n", State::Invalid, 0, "", 0},
      {"PROXY TCP4 192.0.2.999 198.51.100.1 56324 7431\r\n", State::Invalid, 0, "", 0},
      {"PROXY TCP4 192.0.2.7 198.51.100.1 65536 7431\r\n", State::Invalid, 0, "", 0},
      {"PROXY TCP4 2001:db8::7 198.51.100.1 1 7431\r\n", State::Invalid, 0, "", 0},
      {"PROXY UDP4 192.0.2.7 198.51.100.1 1 2\r\n", State::Invalid, 0, "", 0},
      {"PROXY " + std::string(120, 'x'), State::Invalid, 0, "", 0},
      {V2Header(1, 0x11, kV4Body), State::Done, 16 + kV4Body.size(), "192.0.2.7", 56324},
      {V2Header(1, 0x11, kV4Body).substr(0, 20), State::NeedMore, 0, "", 0},
      {V2Header(1, 0x11, kV4Body).substr(0, 9), State::NeedMore, 0, "", 0},
      {V2Header(0, 0x00, {}), State::Done, 16, "", 0},  // LOCAL: the balancer's health check
      {V2Header(1, 0x21,
                std::vector<uint8_t>{0x20, 0x01, 0x0D, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,    7,    0x20, 0x01,
                                     0x0D, 0xB8, 0,    0,    0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x9C, 0x40, 0x1D, 0x07}),
       State::Done, 52, "2001:db8::7", 40000},
      {V2Header(1, 0x11, {192, 0, 2, 7}), State::Invalid, 0, "", 0},  // too short for its addresses
      {V2Header(1, 0x12, kV4Body), State::Invalid, 0, "", 0},         // UDP
      {V2Header(2, 0x11, kV4Body), State::Invalid, 0, "", 0},         // no such command
      {std::string("\r\n\r\n\0\r\nQUIX\n", 12) + std::string(8, '\0'), State::Invalid, 0, "", 0},
      {std::string(reinterpret_cast<const char*>(protocol::BuildHello(1).data()), protocol::kHelloSize), State::Invalid,
       0, "", 0},  // a client straight to the server
      {"GET / HTTP/1.1\r\n", State::Invalid, 0, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(patchroot::Printable(c.bytes));
    server::ProxyHeader h = Parse(c.bytes);
    EXPECT_EQ(h.state, c.state) << h.error;
    if (c.state != State::Done) continue;
    EXPECT_EQ(h.length, c.length);
    EXPECT_EQ(h.hasSource, !c.address.empty());
    EXPECT_EQ(h.address, c.address);
    EXPECT_EQ(h.port, c.port);
  }
  std::string v2 = V2Header(1, 0x11, kV4Body);
  v2[12] = 0x11;  // version 1 in a v2 block
  EXPECT_EQ(Parse(v2).state, State::Invalid);
}

// Behind a balancer the player's address is what the server logs and limits by; a
// connection without the header (someone reaching the server past the balancer) is refused.
TEST_F(OperatorTest, ProxyProtocolGoesByThePlayersAddress) {
  ServerHarness harness(root, [](server::ServerOptions& o) {
    o.proxyProtocol = true;
    o.maxPerAddress = 1;
    o.metricsAddress = "127.0.0.1";
  });
  // The header and the OP_HELLO in one segment, as a balancer relays them.
  Exchange x = RunExchange(harness.Port(), 1, {}, "PROXY TCP4 192.0.2.7 198.51.100.1 56324 7431\r\n");
  ASSERT_TRUE(x.done) << x.failure;
  ASSERT_EQ(x.files.size(), 1u);
  EXPECT_EQ(x.files[0].data, "bb");
  ASSERT_TRUE(harness.WaitForLog("peer 192.0.2.7:56324 patch 1: 1 files, 2 bytes, ended: done"));

  ScriptedClient holding(harness.Port());
  holding.Send(V2Header(1, 0x11, kV4Body));
  holding.SendHello(0);
  ASSERT_EQ(holding.ReadOpcode(), OP_FILE_HEADER);  // 192.0.2.7 now holds its one slot
  ScriptedClient second(harness.Port());
  second.Send(std::string("PROXY TCP4 192.0.2.7 198.51.100.1 1000 7431\r\n"));
  EXPECT_TRUE(second.WaitClosed());
  ScriptedClient direct(harness.Port());
  direct.SendHello(0);
  EXPECT_TRUE(direct.WaitClosed());
  // Another player, and the balancer's own health check, still get in.
  EXPECT_TRUE(RunExchange(harness.Port(), 2, {}, "PROXY TCP4 192.0.2.8 198.51.100.1 1001 7431\r\n").done);
  {
    ScriptedClient check(harness.Port());
    check.Send(V2Header(0, 0x00, {}));
    check.Close();
  }
  // Both in one summary line, unless a second's turn fell between them.
  ASSERT_TRUE(harness.WaitForLog("1 over the limit of 1 per address (from 1 address, most from 192.0.2.7: 1)"))
      << Joined(harness.Log());
  ASSERT_TRUE(harness.WaitForLog("1 without a valid PROXY header")) << Joined(harness.Log());
  EXPECT_TRUE(harness.WaitForLog("peer 192.0.2.8:1001 patch 2: 0 files"));
  // The health check is counted, and gets no line of its own.
  EXPECT_TRUE(WaitForSample(harness.Server().MetricsPort(), temp.Path(),
                            "kespatch_connections_ended_total reason=health_check", 1));
  EXPECT_FALSE(Contains(harness.Log(), "waiting for OP_HELLO")) << Joined(harness.Log());
}

// One host opening connection after connection holds no more than its share of the slots,
// and a connection that sends nothing, or its OP_HELLO a byte at a time, is closed once
// the OP_HELLO deadline from its accept has passed, whatever the idle time-out.
TEST_F(OperatorTest, OneHostCannotHoldEverySlot) {
  ServerHarness harness(root, [](server::ServerOptions& o) {
    o.maxPerAddress = 3;
    o.helloTimeout = std::chrono::milliseconds(500);
    o.idleTimeout = std::chrono::seconds(60);
  });
  std::vector<std::unique_ptr<ScriptedClient>> held;
  held.reserve(20);
  for (int i = 0; i < 20; ++i) held.push_back(std::make_unique<ScriptedClient>(harness.Port()));
  const auto start = std::chrono::steady_clock::now();
  int closedEarly = 0;
  for (size_t i = 3; i < held.size(); ++i) closedEarly += held[i]->WaitClosed() ? 1 : 0;
  EXPECT_EQ(closedEarly, 17);
  // The three accepted dribble their OP_HELLO, or send nothing at all.
  const auto hello = protocol::BuildHello(0);
  for (size_t b = 0; b + 1 < hello.size(); ++b) {
    held[0]->Send(&hello[b], 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(held[i]->WaitClosed()) << i;
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, std::chrono::seconds(30));
  ASSERT_TRUE(harness.WaitForLog("ended: timed out after 0.5 s waiting for OP_HELLO", 3)) << Joined(harness.Log());
  ASSERT_TRUE(harness.WaitForLog("over the limit of 3 per address (from 1 address, most from 127.0.0.1:"));
  // One summary line a second, not one per refusal.
  int summaries = 0, refused = 0;
  for (const std::string& line : harness.Log()) {
    const size_t at = line.find("refused ");
    if (at != 0) continue;
    ++summaries;
    refused += std::stoi(line.substr(8));
  }
  EXPECT_EQ(refused, 17) << Joined(harness.Log());
  EXPECT_LE(summaries, 2) << Joined(harness.Log());
  held.clear();
  EXPECT_TRUE(RunExchange(harness.Port(), 0).done);
}

// The figures move with real runs, and Prometheus' parser reads the page.
TEST_F(OperatorTest, MetricsCountWhatHappened) {
  ServerHarness harness(root, [](server::ServerOptions& o) {
    o.metricsAddress = "127.0.0.1";
    o.metricsPort = 0;
    o.maxPerAddress = 1;
  });
  ASSERT_NE(harness.Server().MetricsPort(), 0);
  ASSERT_NE(harness.Server().MetricsPort(), harness.Port());
  std::map<std::string, double> before = Scrape(harness.Server().MetricsPort(), temp.Path());
  EXPECT_EQ(before["kespatch_connections_accepted_total -"], 0);
  EXPECT_EQ(before["kespatch_catalogue_newest_patch -"], 2);
  EXPECT_EQ(before["kespatch_catalogue_files -"], 2);

  ASSERT_TRUE(RunExchange(harness.Port(), 0).done);
  ASSERT_TRUE(RunExchange(harness.Port(), 1).done);
  // Until its line is written a connection still holds its address's one slot.
  ASSERT_TRUE(harness.WaitForLog("ended: done", 2));
  {
    ScriptedClient holding(harness.Port());
    holding.SendHello(0);
    ASSERT_EQ(holding.ReadOpcode(), OP_FILE_HEADER);
    ASSERT_TRUE(holding.ReadFileHeaderBody());
    ScriptedClient refused(harness.Port());
    EXPECT_TRUE(refused.WaitClosed());
  }  // closes while its first file waits for OP_RESUME
  WriteTree(root, {{"3/c.txt", "ccc"}});
  harness.Server().Rescan();
  ASSERT_TRUE(harness.WaitForLog("ended: client closed the connection while waiting for OP_RESUME"));
  ASSERT_TRUE(harness.WaitForLog("rescan: root"));

  std::map<std::string, double> after = Scrape(harness.Server().MetricsPort(), temp.Path());
  const std::map<std::string, double> expected = {
      {"kespatch_connections_open -", 0},
      {"kespatch_connections_accepted_total -", 3},
      {"kespatch_connections_refused_total reason=per_address", 1},
      {"kespatch_connections_refused_total reason=cap", 0},
      {"kespatch_connections_ended_total reason=done", 2},
      {"kespatch_connections_ended_total reason=client_closed", 1},
      {"kespatch_sent_bytes_total -", 1 + 2 + 2},
      {"kespatch_sent_files_total -", 3},
      {"kespatch_runs_completed_total -", 2},
      {"kespatch_clients_total patch=0", 2},
      {"kespatch_clients_total patch=1", 1},
      {"kespatch_rescans_total -", 1},
      {"kespatch_catalogue_newest_patch -", 3},
      {"kespatch_catalogue_files -", 3},
  };
  for (const auto& [sample, value] : expected) {
    ASSERT_TRUE(after.count(sample)) << sample << " missing";
    EXPECT_EQ(after[sample], value) << sample;
  }
  EXPECT_EQ(HttpGet(harness.Server().MetricsPort(), "/").rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u);
}

// Names from the patch root reach the log as UTF-8 where they are text, escaped where
// they are not, in text and in JSON; a JSON log is one object a line with the fields of
// the text line and the raw bytes of the file's name beside it.
TEST_F(OperatorTest, LogLinesCarryNoRawBytesAndJsonLinesParse) {
  const std::string kKoreanUtf8 = "\xEB\x8D\xB0\xEC\x9D\xB4\xED\x84\xB0.dat";  // 데이터.dat
  // 데이터.dat in code page 949, served; a name with a terminal's escape sequence, refused.
  WriteTree(root, {{"3/\xB5\xA5\xC0\xCC\xC5\xCD.dat", "korean"}, {"3/\x1B]0;owned\x07.txt", "-"}});
  for (bool json : {false, true}) {
    SCOPED_TRACE(json ? "json" : "text");
    ServerHarness harness(root, [&](server::ServerOptions& o) { o.jsonLog = json; });
    ScriptedClient client(harness.Port());
    client.SendHello(2);
    ASSERT_EQ(client.ReadOpcode(), OP_FILE_HEADER);
    ASSERT_TRUE(client.ReadFileHeaderBody());
    client.Close();
    ASSERT_TRUE(RunExchange(harness.Port(), 3).done);
    ASSERT_TRUE(harness.WaitForLog("ended", 2));
    std::vector<std::string> log = harness.Log();
    for (const std::string& line : log) EXPECT_EQ(patchroot::SafeText(line), line);
    const std::string all = Joined(log);
    const std::string backslash = json ? "\\\\" : "\\";  // JSON doubles it
    std::string refused = backslash;
    refused += "x1b]0;owned";
    refused += backslash;
    refused += "x07.txt: name the client refuses";
    EXPECT_NE(all.find(refused), std::string::npos) << all;
    EXPECT_NE(all.find("OP_RESUME of " + kKoreanUtf8), std::string::npos) << all;
    if (!json) continue;
    std::vector<std::string> objects = ParsedBy("json", all, temp.Path());
    ASSERT_EQ(objects.size(), log.size());
    // json.dumps writes the name's characters as \uXXXX escapes.
    EXPECT_TRUE(Contains(objects,
                         "bytes=0 ended=\"client closed the connection while waiting for OP_RESUME of "
                         "\\ub370\\uc774\\ud130.dat\" file=\"\\ub370\\uc774\\ud130.dat\" "
                         "file_hex=\"b5a5c0ccc5cd2e646174\" files=0 patch=2 peer=\"127.0.0.1:"))
        << Joined(objects);
    EXPECT_TRUE(Contains(objects, "bytes=0 ended=\"done\" files=0 patch=3 peer=\"127.0.0.1:")) << Joined(objects);
    EXPECT_TRUE(Contains(objects, "message=\"listening on 127.0.0.1:")) << Joined(objects);
  }
}

// A FIFO swapped in for a file after the scan fails that one connection at once; the
// worker it ran on goes on serving.
TEST_F(OperatorTest, AFifoSwappedInAfterTheScanDoesNotHoldAWorker) {
  ServerHarness harness(root, [](server::ServerOptions& o) { o.threads = 1; });
  fs::remove(root / "2" / "b.txt");
  ASSERT_EQ(::mkfifo((root / "2" / "b.txt").c_str(), 0644), 0);
  Exchange x = RunExchange(harness.Port(), 1);
  EXPECT_FALSE(x.done);
  ASSERT_TRUE(harness.WaitForLog("b.txt: not a regular file")) << Joined(harness.Log());
  fs::remove(root / "2" / "b.txt");
  fs::create_directory_symlink("/etc", root / "2" / "b.txt");
  EXPECT_FALSE(RunExchange(harness.Port(), 1).done);
  fs::remove(root / "2" / "b.txt");
  // Another file in its place is not the one the catalogue promised: until a rescan.
  WriteTree(root, {{"2/b.txt", "bbb"}});
  EXPECT_FALSE(RunExchange(harness.Port(), 1).done);
  ASSERT_TRUE(harness.WaitForLog("ended: file b.txt changed since the catalogue was read")) << Joined(harness.Log());
  harness.Server().Rescan();
  ASSERT_TRUE(harness.WaitForLog("rescan: root"));
  Exchange x2 = RunExchange(harness.Port(), 1);
  ASSERT_TRUE(x2.done) << x2.failure;
  EXPECT_EQ(x2.files.at(0).data, "bbb");
}
