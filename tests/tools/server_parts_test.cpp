// The server's pieces against their rules: who gets a slot, what an address is, how names
// read in a log, which patches a client gets when the root has bases, and a metrics page
// that Prometheus' own checker takes and that answers beside silent connections.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include "admission.h"
#include "metrics.h"
#include "protocol/manifest_format.h"
#include "rate_schedule.h"
#include "root/catalogue.h"
#include "root/printable.h"
#include "support/temp_folder.h"
#include "tool_fixture.h"

using namespace tooltest;

namespace {

TEST(Admission, SharesSlotsBetweenAddressesOnceTheServerFills) {
  struct Case {
    int held, free, fixed;
    bool admitted;
    const char* why;
  } cases[] = {
      {0, 1, 0, true, "a newcomer takes the last slot"},
      {31, 1, 0, true, "below the floor, while any slot is free"},
      {32, 64, 0, false, "past the floor: half the free slots at most"},
      {32, 65, 0, true, "past the floor, fewer than half the free slots"},
      {99, 901, 0, true, "a PC bang's hundredth player on an empty 1,000 cap"},
      {334, 666, 0, false, "a lone address stops at about a third of the cap"},
      {0, 0, 0, false, "no slot free"},
      {2, 500, 3, true, "a fixed limit, below it"},
      {3, 500, 3, false, "a fixed limit, at it"},
      {5000, 1, -1, true, "no per-address limit"},
  };
  for (const Case& c : cases) EXPECT_EQ(server::Admission::Admits(c.held, c.free, c.fixed), c.admitted) << c.why;

  // The counts behind it: one address alone on a cap of 100, then others still get in.
  server::Admission a(100, 0);
  int taken = 0;
  while (a.TakeSlot() && a.TakeAddress("192.0.2.1")) ++taken;
  a.GiveSlot();  // the one refused by its address
  EXPECT_EQ(taken, 34) << "about a third of the cap";
  ASSERT_TRUE(a.TakeSlot());
  EXPECT_TRUE(a.TakeAddress("192.0.2.2"));
  a.GiveAddress("192.0.2.1");
  a.GiveSlot();
  ASSERT_TRUE(a.TakeSlot());
  EXPECT_TRUE(a.TakeAddress("192.0.2.3"));
}

TEST(Admission, CountsIpv6Per64AndMappedAddressesAsIpv4) {
  const std::pair<const char*, const char*> cases[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"::ffff:192.0.2.7", "192.0.2.7"},
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
      {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {"::1", "::/64"},
      {"unknown", "unknown"},
  };
  for (const auto& [address, key] : cases) EXPECT_EQ(server::AddressKey(address), key) << address;
}

TEST(RateSchedule, AnAddressSharesOneTurnBetweenItsConnections) {
  server::RateSchedule rate(100e6);  // 1 MB a turn
  for (int i = 0; i < 31; ++i) rate.Join("198.51.100.9");
  rate.Join("192.0.2.1");
  server::RateSchedule::Clock::time_point start;
  EXPECT_EQ(rate.Reserve("192.0.2.1", start), rate.Chunk());
  EXPECT_EQ(rate.Reserve("198.51.100.9", start), rate.Chunk() / 31);
  for (int i = 0; i < 31; ++i) rate.Leave("198.51.100.9");
  EXPECT_EQ(rate.Reserve("198.51.100.9", start), rate.Chunk());
}

TEST(OperatorText, NamesReadAsUtf8AndWhatIsNoTextShowsEscaped) {
  struct Case {
    std::string cp949, shown;
  } cases[] = {
      {"\xC6\xD0\xC4\xA1.kgz", "\xED\x8C\xA8\xEC\xB9\x98.kgz"},  // 패치.kgz
      {"data\\\xB8\xCA.dat", "data\\\xEB\xA7\xB5.dat"},          // data\맵.dat
      {"\x1B]0;owned\x07", "\\x1b]0;owned\\x07"},
      {"a\xFF"
       "b",
       "a\\xffb"},
      {"end\xB0", "end\\xb0"},     // a lead byte with no trail
      {"\xC9\xA1", "\\xc9\\xa1"},  // a pair that stands for no character here
      {std::string("nul\0", 4), "nul\\x00"},
  };
  for (const Case& c : cases) EXPECT_EQ(patchroot::OperatorText(c.cp949), c.shown) << patchroot::Printable(c.cp949);
  // Whole lines: UTF-8 kept, what is no safe text escaped, escapes already made unchanged.
  EXPECT_EQ(patchroot::SafeText("\xED\x8C\xA8 \\xb0"), "\xED\x8C\xA8 \\xb0");
  EXPECT_EQ(patchroot::SafeText("a\xE2\x80\xAE"
                                "b\r\n\xC0\xAF"),
            "a\\xe2\\x80\\xaeb\\x0d\\x0a\\xc0\\xaf");
  EXPECT_EQ(patchroot::HexBytes("\xB5\xA5z"), "b5a57a");
}

// A base holds the whole tree: a client below it gets every patch from the newest base
// above its own on, so an install that cannot take the unsigned early patches gets in.
TEST(Catalogue, ClientsStartAtTheNewestBaseAboveThem) {
  TempFolder temp;
  auto manifest = [](int32_t patch, bool base) {
    protocol::Manifest m;
    m.patch = patch;
    m.base = base;
    m.follows = base ? 0 : patch - 1;
    return protocol::FormatManifestBody(m) + protocol::FormatSignatureLine({});
  };
  WriteTree(temp.Path(), {{"1/a.txt", "1"},
                          {"2/b.txt", "2"},
                          {"3/!manifest", manifest(3, true)},
                          {"3/c.txt", "3"},
                          {"4/!manifest", manifest(4, false)},
                          {"4/d.txt", "4"},
                          {"5/!manifest", manifest(5, true)},
                          {"5/e.txt", "5"},
                          {"6/f.txt", "6"},
                          {"7/!manifest", "kespatch manifest 2\nnot one\n"}});
  std::string error;
  auto c = patchroot::LoadCatalogue(temp.Path(), error);
  ASSERT_TRUE(c) << error;
  EXPECT_EQ(c->bases, (std::vector<int32_t>{3, 5}));
  ASSERT_EQ(c->warnings.size(), 1u);
  EXPECT_NE(c->warnings[0].find("patch 7: !manifest does not parse"), std::string::npos) << c->warnings[0];
  auto firstPatch = [&](int32_t reported) {
    const size_t i = c->FirstAfter(reported);
    return i < c->files.size() ? c->files[i].patch : -1;
  };
  const std::pair<int32_t, int32_t> cases[] = {{0, 5}, {2, 5}, {3, 5}, {4, 5}, {5, 6}, {6, 7}, {7, -1}};
  for (const auto& [reported, first] : cases) EXPECT_EQ(firstPatch(reported), first) << "patch " << reported;
}

// Prometheus' own checker takes the page: HELP and TYPE on every family, counters named
// _total, histograms whole.
TEST(MetricsPage, PromtoolChecksItClean) {
  server::Metrics m;
  m.Hello(3);
  m.Ended(server::EndReason::kDone, 12.5, 123456);
  m.Ended(server::EndReason::kHealthCheck, 0.01, 0);
  patchroot::Catalogue c;
  const std::string page = server::MetricsText(m, 1, c);
  TempFolder temp;
  std::ofstream(temp.Path() / "page.txt") << page;
  ProgramResult r =
      RunProgram({"/bin/sh", "-c", "promtool check metrics < '" + (temp.Path() / "page.txt").string() + "'"});
  EXPECT_EQ(r.status, 0) << r.out << r.err << page;
  EXPECT_EQ(r.out + r.err, "") << page;
  for (const char* line :
       {"kespatch_run_duration_seconds_bucket{le=\"30\"} 1", "kespatch_run_sent_bytes_count 1",
        "kespatch_connections_ended_total{reason=\"health_check\"} 1", "# TYPE kespatch_sent_bytes_total counter"})
    EXPECT_NE(page.find(line), std::string::npos) << line << " missing in\n" << page;
}

int ConnectLoopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Silent connections to the metrics port, more than it serves at once, keep no scraper out.
TEST(MetricsEndpoint, AnswersBesideSilentConnections) {
  TempFolder temp;
  WriteTree(temp.Path(), {{"1/a.txt", "a"}});
  ServerHarness harness(temp.Path(), [](server::ServerOptions& o) { o.metricsAddress = "127.0.0.1"; });
  std::vector<int> silent;
  silent.reserve(40);
  for (int i = 0; i < 40; ++i) silent.push_back(ConnectLoopback(harness.Server().MetricsPort()));
  for (int i = 0; i < 5; ++i) {
    const std::string page = HttpGet(harness.Server().MetricsPort(), "/metrics");
    EXPECT_EQ(page.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << "scrape " << i;
    silent.push_back(ConnectLoopback(harness.Server().MetricsPort()));
  }
  for (int fd : silent)
    if (fd >= 0) ::close(fd);
}

}  // namespace
