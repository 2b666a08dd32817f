// The total rate cap as it behaves: ten clients at once under a cap of 20 MB/s take the
// time the cap allows for their 200 MB together, at least, and share it fairly, so that
// they finish close to one another. Runs in a network namespace of its own (in_netns.sh),
// once per test run (label rate): it takes ten seconds by design.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "protocol/server_packets.h"
#include "support/temp_folder.h"
#include "tool_fixture.h"

using namespace tooltest;

namespace {

using Clock = std::chrono::steady_clock;

// One patch run that takes the file and drops its bytes; the time it ended, or nothing.
std::optional<Clock::time_point> TakeEverything(uint16_t port, uint32_t expected) {
  ScriptedClient client(port);
  client.SendHello(0);
  if (client.ReadOpcode() != OP_FILE_HEADER) return std::nullopt;
  auto header = client.ReadFileHeaderBody();
  if (!header || header->size != expected) return std::nullopt;
  client.Send(protocol::BuildResume(0));
  for (uint32_t left = expected; left > 0;) {
    const uint32_t part = std::min<uint32_t>(left, 1u << 20);
    if (!client.Read(part)) return std::nullopt;
    left -= part;
  }
  if (client.ReadOpcode() != OP_FILE_END) return std::nullopt;
  client.Send(protocol::BuildFileAck());
  if (client.ReadOpcode() != OP_PATCH_DONE) return std::nullopt;
  const Clock::time_point end = Clock::now();
  client.Send(protocol::BuildDoneAck());
  return end;
}

}  // namespace

TEST(RateCap, TenClientsShareTwentyMegabytesASecondFairly) {
  constexpr int kClients = 10;
  constexpr uint32_t kBytes = 20'000'000;
  TempFolder temp;
  WriteTree(temp.Path() / "root", {{"1/big.bin", PatternBytes(kBytes, 7)}});
  ServerHarness harness(temp.Path() / "root", [](server::ServerOptions& o) {
    o.maxRateBytes = 20e6;
    o.threads = 4;  // the cap holds across workers, not per worker
  });
  std::vector<std::optional<Clock::time_point>> ends(kClients);
  std::vector<std::thread> clients;
  clients.reserve(kClients);
  const Clock::time_point start = Clock::now();
  for (int i = 0; i < kClients; ++i) clients.emplace_back([&, i] { ends[i] = TakeEverything(harness.Port(), kBytes); });
  for (std::thread& t : clients) t.join();
  std::vector<double> seconds;
  for (int i = 0; i < kClients; ++i) {
    ASSERT_TRUE(ends[i]) << "client " << i << " did not get its file";
    seconds.push_back(std::chrono::duration<double>(*ends[i] - start).count());
  }
  const auto [fastest, slowest] = std::minmax_element(seconds.begin(), seconds.end());
  std::printf("rate cap 20 MB/s, %d clients of %u bytes: all done after %.2f s, the first after %.2f s\n", kClients,
              kBytes, *slowest, *fastest);
  EXPECT_GE(*slowest, 9.5) << "200 MB went faster than 20 MB/s allows";
  EXPECT_GE(*fastest, 0.7 * *slowest) << "the clients did not share the rate fairly";
}
