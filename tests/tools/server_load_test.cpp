// Many patch clients at once: 500 connections held open together on loopback and served
// by four worker threads, each receiving every file (some resumed part way) with the right
// bytes. Bounded in time.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <asio.hpp>
#include <atomic>

#include "protocol/protocol.h"
#include "support/packets.h"
#include "support/temp_folder.h"
#include "tool_fixture.h"

using namespace tooltest;
using asio::ip::tcp;

namespace {

// Runs 500 client coroutines on the test's own thread against a harness server with four workers.
// Each client walks the same expected file list and checks every header and byte, and the first
// header is also a meeting point where clients wait for the last one. Results gather in one shared
// LoadState, which the test reads once the io_context stops.
constexpr int kClients = 500;

struct Expected {
  int32_t patch;
  std::string name;
  std::string bytes;
};

// Borrows the test's locals through its pointers. All clients run on the single thread inside
// io.run_for, so the plain fields need no lock.
struct LoadState {
  const std::vector<Expected>* files = nullptr;
  std::string notice;
  std::atomic<int> arrived{0};
  int peakActive = 0;
  asio::steady_timer* barrier = nullptr;
  server::PatchServer* server = nullptr;
  int completed = 0;
  std::vector<std::string> failures;
};

asio::awaitable<void> Client(int index, uint16_t port, LoadState& state) {
  // Returns void, so co_return fail(...) records the reason and ends the client in one statement.
  auto fail = [&](const std::string& why) { state.failures.push_back("client " + std::to_string(index) + ": " + why); };
  try {
    tcp::socket socket(co_await asio::this_coro::executor);
    co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
    auto hello = protocol::BuildHello(0);
    co_await asio::async_write(socket, asio::buffer(hello), asio::use_awaitable);
    for (size_t i = 0; i < state.files->size(); ++i) {
      const Expected& want = (*state.files)[i];
      uint8_t head[protocol::kFileHeaderHead];
      co_await asio::async_read(socket, asio::buffer(head), asio::use_awaitable);
      packets::FileHeaderHead h = packets::ParseFileHeaderHead(head);
      if (!h.ok) co_return fail("no OP_FILE_HEADER");
      std::string name(h.nameBytes, '\0');
      co_await asio::async_read(socket, asio::buffer(name), asio::use_awaitable);
      uint32_t size = h.size;
      // The name on the wire counts its terminating NUL in nameBytes, hence the added '\0'.
      if (name != want.name + '\0' || size != want.bytes.size() || h.patch != want.patch)
        co_return fail("wrong header for " + want.name);
      if (i == 0) {
        // Hold every connection open until all of them are being served.
        if (++state.arrived == kClients) {
          // Read before the cancel, while no client has yet answered its first header, so no run
          // can have finished. A client that fails earlier leaves arrived short of kClients, and
          // the rest wait until the run's time limit.
          state.peakActive = state.server->ActiveConnections();
          state.barrier->cancel();
        } else {
          asio::error_code ec;
          // Cancelling the timer ends the wait with an error; ec takes it so that it isn't thrown
          // as a failure.
          co_await state.barrier->async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
      }
      // For the 150000-byte file, clients 0, 1 and 2 resume at 0, 75000 and 150000; the last gets
      // no data, only the end opcode.
      uint32_t offset = (index % 3 == 0) ? 0 : (index % 3 == 1) ? size / 2 : size;
      auto resume = protocol::BuildResume(offset);
      co_await asio::async_write(socket, asio::buffer(resume), asio::use_awaitable);
      // One byte more than the remaining data, for the OP_FILE_END that follows it.
      std::string data(size - offset + 1, '\0');
      co_await asio::async_read(socket, asio::buffer(data), asio::use_awaitable);
      if (data.back() != static_cast<char>(OP_FILE_END)) co_return fail("no OP_FILE_END after " + want.name);
      data.pop_back();
      if (data != want.bytes.substr(offset)) co_return fail("wrong bytes of " + want.name);
      auto ack = protocol::BuildFileAck();
      co_await asio::async_write(socket, asio::buffer(ack), asio::use_awaitable);
    }
    uint8_t noticeHead[protocol::kNoticeHead];
    co_await asio::async_read(socket, asio::buffer(noticeHead), asio::use_awaitable);
    if (noticeHead[0] != OP_NOTICE) co_return fail("no OP_NOTICE");
    // The length field includes the head. "welcome back" leaves 13 bytes with its NUL, and one
    // more is read for OP_PATCH_DONE.
    std::string text(le::GetU16(&noticeHead[1]) - protocol::kNoticeHead + 1, '\0');
    co_await asio::async_read(socket, asio::buffer(text), asio::use_awaitable);
    if (text != state.notice + '\0' + static_cast<char>(OP_PATCH_DONE)) co_return fail("wrong notice or no done");
    auto doneAck = protocol::BuildDoneAck();
    co_await asio::async_write(socket, asio::buffer(doneAck), asio::use_awaitable);
    char extra;
    asio::error_code ec;
    co_await socket.async_read_some(asio::buffer(&extra, 1), asio::redirect_error(asio::use_awaitable, ec));
    // Only an orderly close passes: a stray byte leaves ec clear, and a reset gives another error.
    if (ec != asio::error::eof) co_return fail("the server did not close after OP_DONE_ACK");
    ++state.completed;
  } catch (const std::exception& e) {
    // The coroutine is spawned detached, so an exception has to be turned into a recorded failure
    // here.
    fail(e.what());
  }
}

}  // namespace

TEST(ServerLoad, FiveHundredConcurrentClientsAllReceiveCorrectBytes) {
  // Both ends of every connection live in this process.
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
  // Two descriptors per connection make 1000; asking for 2000 leaves room for everything else.
  ASSERT_GE(limit.rlim_cur, rlim_t{4} * kClients) << "too few file descriptors for the load test";

  TempFolder temp;
  // Listed in the order the server must send them. Names use the client's backslash, while the
  // tree below uses slashes.
  std::vector<Expected> files = {{1, "empty.bin", ""},
                                 {1, "maps\\town.map", PatternBytes(150000, 31)},
                                 {2, "patch2.kgz", PatternBytes(40000, 32)}};
  WriteTree(temp.Path() / "root", {{"1/empty.bin", files[0].bytes},
                                   {"1/maps/town.map", files[1].bytes},
                                   {"2/patch2.kgz", files[2].bytes},
                                   {"notice.txt", "welcome back"}});
  // Several workers, so the connections are spread over threads that share the cap, the
  // catalogue and the log.
  ServerHarness harness(temp.Path() / "root", [](server::ServerOptions& o) {
    o.maxConnections = kClients + 100;
    o.threads = 4;
  });

  asio::io_context io(1);
  // Never expires by itself; only the last arriving client releases it.
  asio::steady_timer barrier(io, asio::steady_timer::time_point::max());
  LoadState state;
  state.files = &files;
  state.notice = "welcome back";
  state.barrier = &barrier;
  state.server = &harness.Server();
  for (int i = 0; i < kClients; ++i) asio::co_spawn(io, Client(i, harness.Port(), state), asio::detached);
  // Returns early once every client has finished.
  io.run_for(std::chrono::minutes(2));

  EXPECT_EQ(state.peakActive, kClients);
  EXPECT_EQ(state.completed, kClients);
  for (size_t i = 0; i < std::min<size_t>(state.failures.size(), 10); ++i) ADD_FAILURE() << state.failures[i];
  // Server workers log on their own threads, so wait for all the lines before counting them.
  ASSERT_TRUE(harness.WaitForLog("ended: done", kClients));
  EXPECT_EQ(harness.ConnectionLines().size(), static_cast<size_t>(kClients));
}
