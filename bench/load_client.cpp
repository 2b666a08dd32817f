// load_client: many patch clients at once against a patch server, for the server
// benchmark. Each client speaks the wire protocol as the real client does (OP_HELLO, then
// OP_RESUME 0 for every announced file, OP_FILE_ACK after its data and OP_FILE_END, and
// OP_DONE_ACK on OP_PATCH_DONE) but throws the file data away instead of writing it.
// Bounded in count (clients x rounds) and in time (--timeout). Prints JSON on stdout.
//
// For the patch-day simulation it can also play players: each client from one of many
// source addresses (--source, --sources), checking every file's bytes against a list
// (--expect) by CRC-32, starting a run again after a cut or refused connection as a player
// would (--retries; the next run resumes each file where the last one ended), and, with
// --http, fetching the same files from a web server instead (GET with Range on a
// keep-alive connection). It then reports refusals, cuts and Jain's fairness index of the
// bytes per source address.
#include <sys/resource.h>
#include <zlib.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <asio.hpp>
#include <atomic>
#include <condition_variable>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <string_view>
#include <vector>

#include "protocol/protocol.h"
#include "protocol/server_packets.h"

namespace {

using asio::ip::tcp;
using Steady = std::chrono::steady_clock;

constexpr size_t kReadBuffer = size_t{64} * 1024;
constexpr int kClientSocketBuffer = 1024000;

// With --player-rate: the most bytes a second each player takes, as a player's line would
// (0: as fast as they come).
double playerRate = 0;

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
  bool anyByte = false;  // the server sent something: not a refusal
};

// A file the clients must end with: its size and CRC-32.
struct Expected {
  int32_t patch = 0;
  std::string name;  // as the server sends it (backslashes for folders)
  uint32_t size = 0;
  uint32_t crc = 0;
};

// What one player has of a file so far, kept across its runs so that a later run resumes.
struct FileState {
  uint64_t got = 0;
  uint32_t crc = 0;
  bool done = false;
};

// Per source address: bytes received, runs refused (ended before the server's first
// byte) and cut (ended after it, before the end of the patch list).
struct AddressTotals {
  std::atomic<uint64_t> bytes{0};
  std::atomic<uint64_t> refused{0};
  std::atomic<uint64_t> cut{0};
};

struct Player {
  std::map<std::string, FileState> files;  // "patch/name"
  AddressTotals* address = nullptr;
  asio::ip::address source;
  bool bound = false;
};

std::string Key(int32_t patch, const std::string& name) { return std::to_string(patch) + "/" + name; }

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

  // Reads until the buffer holds text ending in "\r\n\r\n" (an HTTP response head);
  // returns its length.
  asio::awaitable<size_t> NeedHead() {
    for (;;) {
      const char* begin = reinterpret_cast<const char*>(Data());
      std::string_view have(begin, Available());
      size_t end = have.find("\r\n\r\n");
      if (end != std::string_view::npos) co_return end + 4;
      if (Available() >= buffer_.size()) throw std::runtime_error("HTTP head larger than the read buffer");
      co_await Need(Available() + 1);
    }
  }
  void Consume(size_t n) {
    begin_ += n;
    if (begin_ == end_) begin_ = end_ = 0;
  }

  // Discards exactly n bytes of file data; returns when they have all arrived. With
  // a file, its CRC-32 and count go on over them.
  asio::awaitable<void> Skip(uint64_t n, Totals& totals, FileState* file = nullptr, AddressTotals* address = nullptr) {
    while (n > 0) {
      if (Available() == 0) {
        begin_ = 0;
        end_ = co_await socket_.async_read_some(asio::buffer(buffer_), asio::use_awaitable);
      }
      size_t take = static_cast<size_t>(std::min<uint64_t>(n, Available()));
      if (file != nullptr) {
        file->crc = static_cast<uint32_t>(crc32(file->crc, Data(), static_cast<uInt>(take)));
        file->got += take;
      }
      if (address != nullptr) address->bytes.fetch_add(take, std::memory_order_relaxed);
      Consume(take);
      n -= take;
      totals.bytes.fetch_add(take, std::memory_order_relaxed);
      if (playerRate > 0) co_await Pace(take);
    }
  }

 private:
  // Waits until the bytes taken so far are no more than the player's rate allows.
  asio::awaitable<void> Pace(size_t bytes) {
    if (paced_ == 0) paceStart_ = Steady::now();
    paced_ += bytes;
    const auto due = paceStart_ + std::chrono::duration_cast<Steady::duration>(
                                      std::chrono::duration<double>(static_cast<double>(paced_) / playerRate));
    if (due > Steady::now()) {
      asio::steady_timer timer(co_await asio::this_coro::executor);
      timer.expires_at(due);
      co_await timer.async_wait(asio::use_awaitable);
    }
  }

  tcp::socket& socket_;
  std::vector<uint8_t> buffer_;
  size_t begin_ = 0;
  size_t end_ = 0;
  uint64_t paced_ = 0;
  Steady::time_point paceStart_;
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

asio::awaitable<void> Open(tcp::socket& socket, tcp::endpoint server, Player* player) {
  // The buffer sizes the client's stream asks for before it connects.
  socket.open(server.protocol());
  socket.set_option(asio::socket_base::receive_buffer_size(kClientSocketBuffer));
  socket.set_option(asio::socket_base::send_buffer_size(kClientSocketBuffer));
  if (player != nullptr && player->bound) socket.bind(tcp::endpoint(player->source, 0));
  co_await socket.async_connect(server, asio::use_awaitable);
}

// One patch run from patch number 0 to OP_PATCH_DONE. A player resumes each file where
// its earlier runs left it, and keeps the CRC of what it received.
asio::awaitable<RunResult> PatchRun(tcp::endpoint server, Totals& totals, Player* player) {
  RunResult result;
  tcp::socket socket(co_await asio::this_coro::executor);
  try {
    co_await Open(socket, server, player);
    Connected connected(totals);
    auto hello = protocol::BuildHello(0);
    co_await Send(socket, hello.data(), hello.size());
    Reader reader(socket);
    for (;;) {
      co_await reader.Need(1);
      result.anyByte = true;
      uint8_t opcode = reader.Data()[0];
      if (opcode == OP_FILE_HEADER || opcode == OP_NOTICE) {
        co_await reader.Need(protocol::kVariableHead);
        const uint16_t length = protocol::ReadDeclaredLength(reader.Data());
        const int following =
            opcode == OP_FILE_HEADER ? protocol::FileNameBytes(length) : protocol::NoticeTextBytes(length);
        if (following < 0) {
          result.error = "malformed packet";
          co_return result;
        }
        co_await reader.Need(length);
        protocol::FileHeaderHead head{};
        std::string name;
        if (opcode == OP_FILE_HEADER) {
          head = protocol::ReadFileHeaderHead(reader.Data());
          const char* text = reinterpret_cast<const char*>(reader.Data() + protocol::kFileHeaderHead);
          name.assign(text, strnlen(text, static_cast<size_t>(following)));
        }
        reader.Consume(length);
        if (opcode == OP_NOTICE) continue;
        FileState* file = player != nullptr ? &player->files[Key(head.patchNumber, name)] : nullptr;
        if (file != nullptr && file->got > head.size) *file = FileState{};  // another file now: start over
        const uint64_t from = file != nullptr ? file->got : 0;
        auto resume = protocol::BuildResume(static_cast<int32_t>(from));
        co_await Send(socket, resume.data(), resume.size());
        co_await reader.Skip(head.size - from, totals, file, player != nullptr ? player->address : nullptr);
        co_await reader.Need(1);
        if (reader.Data()[0] != OP_FILE_END) {
          result.error = "no OP_FILE_END after the file data";
          co_return result;
        }
        reader.Consume(1);
        if (file != nullptr) file->done = true;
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

// The same files from a web server: one keep-alive connection, a GET for each file not
// yet whole (with Range where part of it is there), the URL path the name with slashes.
asio::awaitable<RunResult> HttpRun(tcp::endpoint server, Totals& totals, Player* player,
                                   const std::vector<Expected>& files) {
  RunResult result;
  tcp::socket socket(co_await asio::this_coro::executor);
  try {
    co_await Open(socket, server, player);
    Connected connected(totals);
    Reader reader(socket);
    for (const Expected& e : files) {
      FileState& file = player->files[Key(e.patch, e.name)];
      if (file.done) continue;
      std::string path = e.name;
      std::replace(path.begin(), path.end(), '\\', '/');
      std::string request = "GET /" + std::to_string(e.patch) + "/" + path + " HTTP/1.1\r\nHost: patch\r\n";
      if (file.got > 0) request += "Range: bytes=" + std::to_string(file.got) + "-\r\n";
      request += "\r\n";
      co_await Send(socket, reinterpret_cast<const uint8_t*>(request.data()), request.size());
      const size_t headLength = co_await reader.NeedHead();
      result.anyByte = true;
      std::string head(reinterpret_cast<const char*>(reader.Data()), headLength);
      reader.Consume(headLength);
      const bool partial = head.compare(0, 12, "HTTP/1.1 206") == 0;
      if (head.compare(0, 12, "HTTP/1.1 200") != 0 && !partial) {
        result.error = "HTTP " + head.substr(0, head.find('\r'));
        co_return result;
      }
      if (!partial) file = FileState{};
      size_t at = head.find("Content-Length: ");
      if (at == std::string::npos) {
        result.error = "no Content-Length";
        co_return result;
      }
      const uint64_t length = std::stoull(head.substr(at + 16));
      co_await reader.Skip(length, totals, &file, player->address);
      file.done = true;
      totals.files.fetch_add(1, std::memory_order_relaxed);
    }
    result.ok = true;
  } catch (const std::exception& e) {
    result.error = e.what();
  }
  co_return result;
}

struct PlayOptions {
  int retries = 0;
  bool http = false;
  std::vector<Expected> files;  // for --http: the files to fetch, in order
  std::mutex* refusalLock = nullptr;
  std::vector<double>* refusalTimes = nullptr;  // seconds since the start
  Steady::time_point start;
};

// One player: its runs until the patch list is done, starting again (after a short,
// random pause, as players press the button again) while retries last.
asio::awaitable<void> Play(tcp::endpoint server, Totals& totals, Player& player, const PlayOptions& options,
                           std::vector<double>& runMillis, std::atomic<int>& reported, std::string& firstError,
                           unsigned seed) {
  std::minstd_rand random(seed);
  for (int attempt = 0;; ++attempt) {
    Steady::time_point start = Steady::now();
    // Two statements: GCC 12 miscompiles co_await inside a conditional expression.
    RunResult result;
    // clang-tidy 14 cannot parse co_await and takes the two calls for one.
    // NOLINTNEXTLINE(bugprone-branch-clone)
    if (options.http) {
      result = co_await HttpRun(server, totals, &player, options.files);
    } else {
      result = co_await PatchRun(server, totals, &player);
    }
    if (result.ok) {
      totals.completed.fetch_add(1);
      runMillis.push_back(std::chrono::duration<double, std::milli>(Steady::now() - start).count());
      co_return;
    }
    if (!result.anyByte) {
      player.address->refused.fetch_add(1);
      std::lock_guard<std::mutex> guard(*options.refusalLock);
      if (options.refusalTimes->size() < 1000000)
        options.refusalTimes->push_back(std::chrono::duration<double>(Steady::now() - options.start).count());
    } else {
      player.address->cut.fetch_add(1);
    }
    if (attempt >= options.retries) {
      totals.failed.fetch_add(1);
      if (reported.fetch_add(1) == 0) firstError = result.error;
      co_return;
    }
    asio::steady_timer pause(co_await asio::this_coro::executor);
    pause.expires_after(std::chrono::milliseconds(100 + random() % 400));
    co_await pause.async_wait(asio::use_awaitable);
  }
}

// Jain's fairness index of the values: 1 when all are equal, 1/n when one has everything.
double Jain(const std::vector<double>& v) {
  double sum = 0, squares = 0;
  for (double x : v) {
    sum += x;
    squares += x * x;
  }
  return squares > 0 ? sum * sum / (static_cast<double>(v.size()) * squares) : 1.0;
}

// The --expect list: one file a line, "patch size crc32(hex) name".
bool ReadExpected(const std::string& path, std::vector<Expected>& files) {
  std::ifstream in(path);
  if (!in) return false;
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    std::istringstream fields(line);
    Expected e;
    std::string crc;
    fields >> e.patch >> e.size >> crc;
    std::getline(fields >> std::ws, e.name);
    e.crc = static_cast<uint32_t>(std::stoul(crc, nullptr, 16));
    files.push_back(e);
  }
  return true;
}

asio::awaitable<void> Client(tcp::endpoint server, int rounds, Totals& totals, std::vector<double>& runMillis,
                             std::atomic<int>& reported, std::string& firstError) {
  for (int r = 0; r < rounds; ++r) {
    Steady::time_point start = Steady::now();
    RunResult result = co_await PatchRun(server, totals, nullptr);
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

// Runs the players and prints the figures; 0 when every player ended with every required
// file exact and nothing received was wrong.
// The players' set-up, run and report in the order the figures are printed, each a few
// lines over shared counters.
// NOLINTNEXTLINE(readability-function-size)
int PlayPlayers(const tcp::endpoint& server, const std::vector<Expected>& files, int requirePatch, int clients,
                int threads, double timeoutSeconds, const asio::ip::address_v4* first, int sources, int retries,
                bool http) {
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  for (int t = 0; t < threads; ++t) contexts.push_back(std::make_unique<asio::io_context>(1));
  const int addressCount = first != nullptr ? sources : 1;
  std::vector<AddressTotals> addresses(static_cast<size_t>(addressCount));
  std::vector<Player> players(static_cast<size_t>(clients));
  std::vector<std::vector<double>> runMillis(static_cast<size_t>(clients));
  Totals totals;
  std::atomic<int> reported{0};
  std::string firstError;
  std::mutex refusalLock;
  std::vector<double> refusalTimes;
  PlayOptions options;
  options.retries = retries;
  options.http = http;
  for (const Expected& e : files)
    if (requirePatch == 0 || e.patch <= requirePatch) options.files.push_back(e);
  options.refusalLock = &refusalLock;
  options.refusalTimes = &refusalTimes;
  uint64_t requiredBytes = 0;
  for (const Expected& e : options.files) requiredBytes += e.size;
  options.start = Steady::now();
  for (int i = 0; i < clients; ++i) {
    Player& p = players[static_cast<size_t>(i)];
    const size_t a = static_cast<size_t>(i % addressCount);
    p.address = &addresses[a];
    if (first != nullptr) {
      p.source = asio::ip::address_v4(first->to_uint() + static_cast<uint32_t>(a));
      p.bound = true;
    }
    asio::co_spawn(*contexts[static_cast<size_t>(i % threads)],
                   Play(server, totals, p, options, runMillis[static_cast<size_t>(i)], reported, firstError,
                        static_cast<unsigned>(i + 1)),
                   asio::detached);
  }
  // Bytes per address when half of all required bytes have arrived: the fairness while
  // every player still wants more, not only at the end when each has the same.
  std::vector<double> atHalf;
  double halfAt = 0;
  std::mutex doneLock;
  std::condition_variable doneSignal;
  bool done = false;
  std::atomic<bool> timedOut{false};
  std::thread deadline([&] {
    const auto end = Steady::now() + std::chrono::duration<double>(timeoutSeconds);
    std::unique_lock<std::mutex> lock(doneLock);
    while (!done) {
      if (doneSignal.wait_for(lock, std::chrono::milliseconds(20), [&] { return done; })) break;
      if (atHalf.empty() && totals.bytes.load() >= requiredBytes * static_cast<uint64_t>(clients) / 2) {
        for (const AddressTotals& a : addresses) atHalf.push_back(static_cast<double>(a.bytes.load()));
        halfAt = std::chrono::duration<double>(Steady::now() - options.start).count();
      }
      if (Steady::now() > end) {
        timedOut = true;
        for (auto& context : contexts) context->stop();
        break;
      }
    }
  });
  std::vector<std::thread> pool;
  for (int t = 1; t < threads; ++t) pool.emplace_back([&, t] { contexts[static_cast<size_t>(t)]->run(); });
  contexts[0]->run();
  for (auto& t : pool) t.join();
  const double seconds = std::chrono::duration<double>(Steady::now() - options.start).count();
  {
    std::lock_guard<std::mutex> lock(doneLock);
    done = true;
  }
  doneSignal.notify_all();
  deadline.join();

  // Every player: every required file whole and exact; any other file it has, exact.
  uint64_t exact = 0, wrong = 0, incomplete = 0, withLater = 0;
  for (const Player& p : players) {
    bool ok = true, later = false;
    for (const Expected& e : files) {
      auto it = p.files.find(Key(e.patch, e.name));
      const bool required = requirePatch == 0 || e.patch <= requirePatch;
      if (it == p.files.end() || !it->second.done) {
        if (required) ok = false;
        continue;
      }
      if (it->second.got != e.size || it->second.crc != e.crc) {
        ++wrong;
        ok = false;
      }
      later = later || !required;
    }
    for (const auto& [key, f] : p.files) {
      bool listed = false;
      for (const Expected& e : files) listed = listed || Key(e.patch, e.name) == key;
      if (!listed && f.done) {
        ++wrong;
        ok = false;
      }
    }
    if (ok)
      ++exact;
    else
      ++incomplete;
    if (later) ++withLater;
  }
  std::vector<double> atEnd;
  uint64_t refused = 0, cut = 0;
  for (const AddressTotals& a : addresses) {
    atEnd.push_back(static_cast<double>(a.bytes.load()));
    refused += a.refused.load();
    cut += a.cut.load();
  }
  std::vector<double> all;
  for (auto& v : runMillis) all.insert(all.end(), v.begin(), v.end());
  std::sort(refusalTimes.begin(), refusalTimes.end());
  std::string times;
  for (double t : refusalTimes) times += (times.empty() ? "" : ", ") + std::to_string(t);
  const uint64_t bytes = totals.bytes.load();
  std::printf(
      "{\"mode\": \"%s\", \"clients\": %d, \"addresses\": %d, \"threads\": %d, \"completed\": %llu, "
      "\"failed\": %llu, \"exact\": %llu, \"not_exact\": %llu, \"wrong_files\": %llu, "
      "\"with_later_patch\": %llu, \"refused\": %llu, \"cut\": %llu, \"files\": %llu, \"bytes\": %llu, "
      "\"wall_s\": %.6f, \"bytes_per_s\": %.0f, \"run_ms_p50\": %.2f, \"run_ms_p99\": %.2f, "
      "\"peak_active\": %d, \"jain_at_half\": %.4f, \"half_at_s\": %.3f, \"jain_at_end\": %.4f, "
      "\"timed_out\": %s, \"first_error\": \"%s\", \"refused_at_s\": [%s]}\n",
      http ? "http" : "kespatch", clients, addressCount, threads,
      static_cast<unsigned long long>(totals.completed.load()), static_cast<unsigned long long>(totals.failed.load()),
      static_cast<unsigned long long>(exact), static_cast<unsigned long long>(incomplete),
      static_cast<unsigned long long>(wrong), static_cast<unsigned long long>(withLater),
      static_cast<unsigned long long>(refused), static_cast<unsigned long long>(cut),
      static_cast<unsigned long long>(totals.files.load()), static_cast<unsigned long long>(bytes), seconds,
      seconds > 0 ? static_cast<double>(bytes) / seconds : 0.0, Percentile(all, 50), Percentile(all, 99),
      totals.peakActive.load(), atHalf.empty() ? 0.0 : Jain(atHalf), halfAt, Jain(atEnd),
      timedOut.load() ? "true" : "false", firstError.c_str(), times.c_str());
  return incomplete == 0 && wrong == 0 && !timedOut.load() ? 0 : 1;
}

}  // namespace

// The command line's options, one after another.
// NOLINTNEXTLINE(readability-function-size)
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
  std::string expectPath, source;
  int sources = 1, retries = 0, requirePatch = 0;
  bool http = false;
  app.add_option("--expect", expectPath,
                 "Play players: each must end with these files (lines \"patch size crc32-hex name\"); "
                 "rounds are then 1");
  app.add_option("--require-patch", requirePatch,
                 "With --expect: the files of patches up to this one are required (0: all); later ones, "
                 "when received, must be exact")
      ->capture_default_str();
  app.add_option("--source", source, "With --expect: first source address of the players (IPv4)");
  app.add_option("--sources", sources, "With --source: players spread over this many consecutive addresses")
      ->capture_default_str()
      ->check(CLI::Range(1, 65536));
  app.add_option("--retries", retries, "With --expect: runs a player starts again after a refused or cut one")
      ->capture_default_str()
      ->check(CLI::Range(0, 1000));
  app.add_option("--player-rate", playerRate, "Most MB/s each client takes (0: no limit)")
      ->capture_default_str()
      ->check(CLI::Range(0.0, 100000.0));
  app.add_flag("--http", http, "With --expect: fetch the files by HTTP GET (a web server serving the patch root)");
  CLI11_PARSE(app, argc, argv);
  playerRate *= 1e6;
  RaiseDescriptorLimit();

  asio::error_code ec;
  tcp::endpoint server(asio::ip::make_address(host, ec), port);
  if (ec) {
    std::fprintf(stderr, "load_client: %s is not a numeric address\n", host.c_str());
    return 2;
  }

  if (!expectPath.empty()) {
    std::vector<Expected> files;
    if (!ReadExpected(expectPath, files) || files.empty()) {
      std::fprintf(stderr, "load_client: cannot read the file list %s\n", expectPath.c_str());
      return 2;
    }
    asio::ip::address_v4 first;
    if (!source.empty()) {
      first = asio::ip::make_address_v4(source, ec);
      if (ec) {
        std::fprintf(stderr, "load_client: %s is not an IPv4 address\n", source.c_str());
        return 2;
      }
    }
    return PlayPlayers(server, files, requirePatch, clients, threads, timeoutSeconds, source.empty() ? nullptr : &first,
                       sources, retries, http);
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
