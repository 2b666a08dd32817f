// load_client: many patch clients at once against a patch server, for the server
// benchmark. Each client speaks the wire protocol as the real client does (OP_HELLO, then
// OP_RESUME 0 for every announced file, OP_FILE_ACK after its data and OP_FILE_END, and
// OP_DONE_ACK on OP_PATCH_DONE) but throws the file data away instead of writing it.
// Bounded in count (clients x rounds) and in time (--timeout). Prints JSON on stdout.
#include <sys/resource.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <asio.hpp>
#include <atomic>
#include <condition_variable>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/packets.h"
#include "protocol/protocol.h"

namespace {

using asio::ip::tcp;
using Steady = std::chrono::steady_clock;

constexpr size_t kReadBuffer = 64 * 1024;
constexpr int kClientSocketBuffer = 1024000;

struct Totals {
  std::atomic<uint64_t> bytes{0};
  std::atomic<uint64_t> files{0};
  std::atomic<uint64_t> completed{0};  // patch runs that reached OP_PATCH_DONE
  std::atomic<uint64_t> failed{0};
  std::atomic<int> active{0};
  std::atomic<int> peakActive{0};
};

struct RunResult {
  bool ok = false;
  std::string error;
};

// Reads from the socket into a buffer and hands out exact byte counts, so small packets
// that arrive in one segment with the file's tail are framed like the client frames them.
class Reader {
 public:
  explicit Reader(tcp::socket& socket) : socket_(socket), buffer_(kReadBuffer) {}

  size_t Available() const { return end_ - begin_; }

  asio::awaitable<void> Need(size_t n) {
    if (n > buffer_.size()) throw std::runtime_error("packet larger than the read buffer");
    if (buffer_.size() - begin_ < n) {
      std::memmove(buffer_.data(), buffer_.data() + begin_, Available());
      end_ -= begin_;
      begin_ = 0;
    }
    while (Available() < n) {
      end_ += co_await socket_.async_read_some(asio::buffer(buffer_.data() + end_, buffer_.size() - end_),
                                               asio::use_awaitable);
    }
  }

  const uint8_t* Data() const { return buffer_.data() + begin_; }
  void Consume(size_t n) {
    begin_ += n;
    if (begin_ == end_) begin_ = end_ = 0;
  }

  // Discards exactly n bytes of file data; returns when they have all arrived.
  asio::awaitable<void> Skip(uint64_t n, Totals& totals) {
    while (n > 0) {
      if (Available() == 0) {
        begin_ = 0;
        end_ = co_await socket_.async_read_some(asio::buffer(buffer_), asio::use_awaitable);
      }
      size_t take = static_cast<size_t>(std::min<uint64_t>(n, Available()));
      Consume(take);
      n -= take;
      totals.bytes.fetch_add(take, std::memory_order_relaxed);
    }
  }

 private:
  tcp::socket& socket_;
  std::vector<uint8_t> buffer_;
  size_t begin_ = 0;
  size_t end_ = 0;
};

// Counts the connections open at once while it lives.
class Connected {
 public:
  explicit Connected(Totals& totals) : totals_(totals) {
    int now = totals_.active.fetch_add(1) + 1;
    int peak = totals_.peakActive.load();
    while (now > peak && !totals_.peakActive.compare_exchange_weak(peak, now)) {
    }
  }
  ~Connected() { totals_.active.fetch_sub(1); }
  Connected(const Connected&) = delete;
  Connected& operator=(const Connected&) = delete;

 private:
  Totals& totals_;
};

asio::awaitable<void> Send(tcp::socket& socket, const uint8_t* data, size_t size) {
  co_await asio::async_write(socket, asio::buffer(data, size), asio::use_awaitable);
}

// One patch run from patch number 0 to OP_PATCH_DONE.
asio::awaitable<RunResult> PatchRun(tcp::endpoint server, Totals& totals) {
  RunResult result;
  tcp::socket socket(co_await asio::this_coro::executor);
  try {
    // The buffer sizes the client's stream asks for before it connects.
    socket.open(server.protocol());
    socket.set_option(asio::socket_base::receive_buffer_size(kClientSocketBuffer));
    socket.set_option(asio::socket_base::send_buffer_size(kClientSocketBuffer));
    co_await socket.async_connect(server, asio::use_awaitable);
    Connected connected(totals);
    auto hello = protocol::BuildHello(0);
    co_await Send(socket, hello.data(), hello.size());
    Reader reader(socket);
    for (;;) {
      co_await reader.Need(1);
      uint8_t opcode = reader.Data()[0];
      if (opcode == OP_FILE_HEADER || opcode == OP_NOTICE) {
        co_await reader.Need(protocol::kVariableHead);
        size_t length = le::GetU16(reader.Data() + 1);
        if (length < static_cast<size_t>(opcode == OP_FILE_HEADER ? protocol::kFileHeaderHead : 3)) {
          result.error = "malformed packet";
          co_return result;
        }
        co_await reader.Need(length);
        uint32_t size = opcode == OP_FILE_HEADER ? packets::ParseFileHeaderHead(reader.Data()).size : 0;
        reader.Consume(length);
        if (opcode == OP_NOTICE) continue;
        auto resume = protocol::BuildResume(0);
        co_await Send(socket, resume.data(), resume.size());
        co_await reader.Skip(size, totals);
        co_await reader.Need(1);
        if (reader.Data()[0] != OP_FILE_END) {
          result.error = "no OP_FILE_END after the file data";
          co_return result;
        }
        reader.Consume(1);
        totals.files.fetch_add(1, std::memory_order_relaxed);
        auto ack = protocol::BuildFileAck();
        co_await Send(socket, ack.data(), ack.size());
      } else if (opcode == OP_PATCH_DONE) {
        reader.Consume(1);
        auto done = protocol::BuildDoneAck();
        co_await Send(socket, done.data(), done.size());
        result.ok = true;
        co_return result;
      } else {
        result.error = "unexpected opcode " + std::to_string(opcode);
        co_return result;
      }
    }
  } catch (const std::exception& e) {
    result.error = e.what();
  }
  co_return result;
}

asio::awaitable<void> Client(tcp::endpoint server, int rounds, Totals& totals, std::vector<double>& runMillis,
                             std::atomic<int>& reported, std::string& firstError) {
  for (int r = 0; r < rounds; ++r) {
    Steady::time_point start = Steady::now();
    RunResult result = co_await PatchRun(server, totals);
    double ms = std::chrono::duration<double, std::milli>(Steady::now() - start).count();
    if (!result.ok) {
      totals.failed.fetch_add(1);
      if (reported.fetch_add(1) == 0) firstError = result.error;
      break;
    }
    totals.completed.fetch_add(1);
    runMillis.push_back(ms);
  }
}

void RaiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

double Percentile(std::vector<double>& v, int p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, v.size() * static_cast<size_t>(p) / 100)];
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "load_client: runs many patch clients at once against a patch server (patch number 0,\n"
      "every file downloaded from offset 0 and discarded) and prints throughput as JSON."};
  std::string host = "127.0.0.1";
  uint16_t port = protocol::kServerPort;
  int clients = 1000;
  int rounds = 1;
  int threads = 4;
  double timeoutSeconds = 120;
  app.add_option("--host", host, "Server address (numeric)")->capture_default_str();
  app.add_option("--port", port, "Server port")->capture_default_str();
  app.add_option("--clients", clients, "Clients connected at once")->capture_default_str()->check(CLI::Range(1, 20000));
  app.add_option("--rounds", rounds, "Patch runs per client, one after the other")
      ->capture_default_str()
      ->check(CLI::Range(1, 1000));
  app.add_option("--threads", threads, "Threads running the clients")->capture_default_str()->check(CLI::Range(1, 64));
  app.add_option("--timeout", timeoutSeconds, "Give up after this many seconds")
      ->capture_default_str()
      ->check(CLI::Range(0.1, 3600.0));
  CLI11_PARSE(app, argc, argv);
  RaiseDescriptorLimit();

  asio::error_code ec;
  tcp::endpoint server(asio::ip::make_address(host, ec), port);
  if (ec) {
    std::fprintf(stderr, "load_client: %s is not a numeric address\n", host.c_str());
    return 2;
  }

  // A loop of its own for each thread, as wrk has: threads sharing one io_context would
  // contend for its queue, and the load generator would be measured instead of the server.
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  for (int t = 0; t < threads; ++t) contexts.push_back(std::make_unique<asio::io_context>(1));
  Totals totals;
  std::vector<std::vector<double>> runMillis(static_cast<size_t>(clients));
  std::atomic<int> reported{0};
  std::string firstError;
  for (int i = 0; i < clients; ++i) {
    asio::co_spawn(*contexts[static_cast<size_t>(i % threads)],
                   Client(server, rounds, totals, runMillis[static_cast<size_t>(i)], reported, firstError),
                   asio::detached);
  }
  // The clients keep the context running until each has finished; the deadline stops it
  // early if they do not.
  std::mutex doneLock;
  std::condition_variable doneSignal;
  bool done = false;
  std::atomic<bool> timedOut{false};
  std::thread deadline([&] {
    std::unique_lock<std::mutex> lock(doneLock);
    if (!doneSignal.wait_for(lock, std::chrono::duration<double>(timeoutSeconds), [&] { return done; })) {
      timedOut = true;
      for (auto& context : contexts) context->stop();
    }
  });

  Steady::time_point start = Steady::now();
  std::vector<std::thread> pool;
  for (int t = 1; t < threads; ++t) pool.emplace_back([&, t] { contexts[static_cast<size_t>(t)]->run(); });
  contexts[0]->run();
  for (auto& t : pool) t.join();
  double seconds = std::chrono::duration<double>(Steady::now() - start).count();
  {
    std::lock_guard<std::mutex> lock(doneLock);
    done = true;
  }
  doneSignal.notify_all();
  deadline.join();

  std::vector<double> all;
  for (auto& v : runMillis) all.insert(all.end(), v.begin(), v.end());
  uint64_t bytes = totals.bytes.load();
  std::printf(
      "{\"clients\": %d, \"rounds\": %d, \"threads\": %d, \"completed\": %llu, \"failed\": %llu, \"files\": %llu, "
      "\"bytes\": %llu, \"wall_s\": %.6f, \"bytes_per_s\": %.0f, \"run_ms_p50\": %.2f, \"run_ms_p99\": %.2f, "
      "\"peak_active\": %d, \"timed_out\": %s, \"first_error\": \"%s\"}\n",
      clients, rounds, threads, static_cast<unsigned long long>(totals.completed.load()),
      static_cast<unsigned long long>(totals.failed.load()), static_cast<unsigned long long>(totals.files.load()),
      static_cast<unsigned long long>(bytes), seconds, seconds > 0 ? static_cast<double>(bytes) / seconds : 0.0,
      Percentile(all, 50), Percentile(all, 99), totals.peakActive.load(), timedOut.load() ? "true" : "false",
      firstError.c_str());
  return totals.failed.load() == 0 && !timedOut.load() ? 0 : 1;
}
