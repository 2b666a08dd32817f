// kespatch-server (the real program) under load and faults: a thousand connections at
// once from one event loop, most downloading their files to the last byte, the others
// vanishing mid-file (a close, or a reset) or stalling (no longer reading, or never
// sending the packet the server waits for). The well-behaved ones must be served
// correctly, every faulty one cut for its own reason, and the server must give its
// memory and descriptors back once they are gone.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <asio.hpp>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <regex>

#include "protocol/protocol.h"
#include "protocol/server_packets.h"
#include "support/packets.h"
#include "robust_fixture.h"

namespace robust {
namespace {

using asio::ip::tcp;

// Sanitizer builds of the server and of this test run several times slower (on two busy
// cores a thread sanitizer build once needed more than 8 s to move the 8 MB file): the
// time-outs that cut stalled clients grow with them, so the well-behaved ones never
// meet them.
#ifdef KES_SANITIZER
constexpr int kTimeoutSeconds = 20;
#else
constexpr int kTimeoutSeconds = 3;
#endif

// What a client does. The well-behaved ones first, then the faults.
enum class Role {
  Complete,       // every file after patch 1, from the first byte
  CompleteAll,    // every file from patch 1 on, the large one included
  Resume,         // every file after patch 1, each from its middle
  CloseMidFile,   // reads part of the large file, then closes
  ResetMidFile,   // reads part of the large file, then resets (SO_LINGER 0)
  CloseAtHeader,  // closes after the large file's header, before OP_RESUME
  StopReading,    // reads part of the large file, then takes nothing more
  NoHello,        // connects and says nothing
  NoResume,       // reads a header and never answers it
  NoFileAck,      // reads a whole file and never acknowledges it
};

struct RoleInfo {
  Role role;
  const char* name;
  int count;  // of the thousand
  bool wellBehaved;
  const char* ending;  // what the server's log line for it must say after "ended: "
};

const RoleInfo kRoles[] = {
    {Role::Complete, "complete", 600, true, "^done$"},
    {Role::CompleteAll, "complete with the large file", 50, true, "^done$"},
    {Role::Resume, "resume", 50, true, "^done$"},
    {Role::CloseMidFile, "close mid-file", 40, false, "^client (went away|closed the connection) while"},
    {Role::ResetMidFile, "reset mid-file", 40, false, "^client (went away|closed the connection) while"},
    {Role::CloseAtHeader, "close before OP_RESUME", 20, false,
     "^client (went away|closed the connection) while waiting for OP_RESUME of big\\.bin"},
    {Role::StopReading, "stop reading mid-file", 100, false,
     "^slow client: took nothing for [0-9.]+ s while sending big\\.bin"},
    {Role::NoHello, "no OP_HELLO", 35, false, "^timed out after [0-9.]+ s waiting for OP_HELLO$"},
    {Role::NoResume, "no OP_RESUME", 35, false, "^timed out after [0-9.]+ s waiting for OP_RESUME of "},
    {Role::NoFileAck, "no OP_FILE_ACK", 30, false, "^timed out after [0-9.]+ s waiting for OP_FILE_ACK of "},
};

const RoleInfo& InfoOf(Role role) {
  for (const RoleInfo& r : kRoles)
    if (r.role == role) return r;
  throw std::logic_error("role without an entry");
}

struct Served {
  int32_t patch;
  std::string name;  // as on the wire
  std::string bytes;
};

// The patch root: one large file in patch 1 (larger than what the socket buffers of both
// ends hold, so a client that stops reading really stalls the server's sending), then
// small ones, an empty one and a notice.
struct Root {
  fs::path path;
  std::vector<Served> files;  // in the order the server sends them
  std::string notice = "Welcome back";
};

Root MakeRoot(const fs::path& work) {
  Root r;
  r.path = work / "root";
  r.files = {{1, "big.bin", RandomBytes(8 << 20, 11)},
             {2, "empty.bin", ""},
             {2, "maps\\town.map", RandomBytes(150000, 12)},
             {3, "patch3.kgz", RandomBytes(40000, 13)},
             {3, "readme.txt", "third\n"}};
  for (const Served& f : r.files) {
    std::string relative = f.name;
    std::replace(relative.begin(), relative.end(), '\\', '/');
    WriteText(r.path / std::to_string(f.patch) / relative, f.bytes);
  }
  WriteText(r.path / "notice.txt", r.notice);
  return r;
}

// One connection's story, as the client saw it.
struct Outcome {
  Role role = Role::Complete;
  uint16_t port = 0;  // the client's own port: the peer in the server's log line
  bool ok = false;
  std::string failure;
  uint64_t compared = 0;  // bytes checked against the patch root
};

// The server's log, read as it grows: the ending of each connection by the peer's port.
class LogWatch {
 public:
  explicit LogWatch(fs::path log) : log_(std::move(log)) {}
  void Poll() {
    std::string text = ReadText(log_);
    if (text.size() <= seen_) return;
    size_t end = text.rfind('\n');
    if (end == std::string::npos || end < seen_) return;
    std::string fresh = text.substr(seen_, end + 1 - seen_);
    seen_ = end + 1;
    static const std::regex line("peer 127\\.0\\.0\\.1:([0-9]+) patch [^:]*: [0-9]+ files, [0-9]+ bytes, ended: (.*)");
    size_t from = 0;
    for (size_t nl; (nl = fresh.find('\n', from)) != std::string::npos; from = nl + 1) {
      std::string l = fresh.substr(from, nl - from);
      std::smatch m;
      if (std::regex_search(l, m, line)) {
        endings_[static_cast<uint16_t>(std::stoi(m[1]))].push_back(m[2]);
        ++lines_;
      }
    }
  }
  const std::vector<std::string>* EndingOf(uint16_t port) const {
    auto it = endings_.find(port);
    return it == endings_.end() ? nullptr : &it->second;
  }
  size_t Lines() const { return lines_; }
  void Forget() { endings_.clear(); }

 private:
  fs::path log_;
  size_t seen_ = 0;
  size_t lines_ = 0;
  std::map<uint16_t, std::vector<std::string>> endings_;
};

struct Load {
  const Root* root = nullptr;
  uint16_t serverPort = 0;
  pid_t serverPid = -1;
  int serverFdsBefore = 0;
  LogWatch* log = nullptr;
  // All clients connect, then wait here until the server holds every connection.
  asio::steady_timer* barrier = nullptr;
  int connected = 0;
  int total = 0;
  int peakServerFds = 0;
  std::chrono::steady_clock::time_point deadline;
};

// A load on server, which serves root and writes the log watched.
Load LoadOn(const Root& root, const ServerProcess& server, LogWatch& log) {
  Load load;
  load.root = &root;
  load.serverPort = server.Port();
  load.serverPid = server.Pid();
  load.log = &log;
  return load;
}

class ClientFailed : public std::runtime_error {
  using std::runtime_error::runtime_error;
};

asio::awaitable<void> ReadExactly(tcp::socket& s, void* bytes, size_t size) {
  co_await asio::async_read(s, asio::buffer(bytes, size), asio::use_awaitable);
}

// Reads the next file header and checks it against the file expected there.
asio::awaitable<void> ReadHeader(tcp::socket& s, const Served& want) {
  uint8_t head[protocol::kFileHeaderHead];
  co_await ReadExactly(s, head, sizeof head);
  packets::FileHeaderHead h = packets::ParseFileHeaderHead(head);
  if (!h.ok)
    throw ClientFailed("no OP_FILE_HEADER where " + want.name + " was due (opcode " + std::to_string(head[0]) + ")");
  std::string name(h.nameBytes, '\0');
  co_await ReadExactly(s, name.data(), name.size());
  if (name != want.name + '\0' || h.size != want.bytes.size() || h.patch != want.patch)
    throw ClientFailed("wrong OP_FILE_HEADER where " + want.name + " was due");
}

// Reads the file's bytes [from, to) and compares them as they come.
asio::awaitable<void> ReadData(tcp::socket& s, const Served& want, size_t from, size_t to, Outcome& out) {
  std::vector<char> piece(65536);
  while (from < to) {
    size_t n =
        co_await s.async_read_some(asio::buffer(piece.data(), std::min(piece.size(), to - from)), asio::use_awaitable);
    if (std::memcmp(piece.data(), want.bytes.data() + from, n) != 0)
      throw ClientFailed("wrong bytes in " + want.name + " near offset " + std::to_string(from));
    from += n;
    out.compared += n;
  }
}

asio::awaitable<void> Send(tcp::socket& s, const auto& packet) {
  co_await asio::async_write(s, asio::buffer(packet), asio::use_awaitable);
}

// Waits until the server ends the connection: the end of the stream or a reset, with no
// more bytes (after skipping whatever was in flight when skip is set).
asio::awaitable<void> ExpectCut(tcp::socket& s, bool skip, uint64_t& skipped) {
  std::vector<char> piece(65536);
  for (;;) {
    asio::error_code ec;
    size_t n = co_await s.async_read_some(asio::buffer(piece), asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::eof || ec == asio::error::connection_reset) co_return;
    if (ec) throw ClientFailed("the server never ended the connection (" + ec.message() + ")");
    if (!skip) throw ClientFailed("the server sent " + std::to_string(n) + " bytes instead of ending the connection");
    skipped += n;
  }
}

// Waits until the server's log holds the line of this connection.
asio::awaitable<void> WaitForLogLine(Load& load, uint16_t port) {
  asio::steady_timer tick(co_await asio::this_coro::executor);
  while (load.log->EndingOf(port) == nullptr) {
    if (std::chrono::steady_clock::now() > load.deadline) throw ClientFailed("no log line for this connection");
    tick.expires_after(std::chrono::milliseconds(50));
    co_await tick.async_wait(asio::use_awaitable);
  }
}

// The roles that break the protocol after the header of the large file.
asio::awaitable<void> MisbehaveAtTheLargeFile(tcp::socket& s, Load& load, Outcome& out) {
  const Served& big = load.root->files[0];
  uint64_t skipped = 0;
  co_await ReadHeader(s, big);
  if (out.role == Role::NoResume) {
    co_await ExpectCut(s, false, skipped);
    co_return;
  }
  if (out.role == Role::CloseAtHeader) {
    s.close();
    co_return;
  }
  co_await Send(s, protocol::BuildResume(0));
  co_await ReadData(s, big, 0, 300000, out);
  if (out.role == Role::StopReading) {
    co_await WaitForLogLine(load, out.port);
    // What was in flight may still come, but never the whole file.
    co_await ExpectCut(s, true, skipped);
    if (300000 + skipped >= big.bytes.size())
      throw ClientFailed("received the whole large file although it stopped reading");
    co_return;
  }
  if (out.role == Role::ResetMidFile) s.set_option(asio::socket_base::linger(true, 0));
  s.close();
}

// Every file from the first one asked for, each acknowledged; false when the role ended
// the run by withholding an acknowledgement (and the server cut it as it must).
asio::awaitable<bool> ReceiveFiles(tcp::socket& s, const Root& root, bool fromFirst, Outcome& out) {
  uint64_t skipped = 0;
  for (size_t i = fromFirst ? 0 : 1; i < root.files.size(); ++i) {
    const Served& want = root.files[i];
    co_await ReadHeader(s, want);
    const size_t offset = out.role == Role::Resume ? want.bytes.size() / 2 : 0;
    co_await Send(s, protocol::BuildResume(static_cast<uint32_t>(offset)));
    co_await ReadData(s, want, offset, want.bytes.size(), out);
    uint8_t end = 0;
    co_await ReadExactly(s, &end, 1);
    if (end != OP_FILE_END) throw ClientFailed("no OP_FILE_END after " + want.name);
    if (out.role == Role::NoFileAck) {
      co_await ExpectCut(s, false, skipped);
      co_return false;
    }
    co_await Send(s, protocol::BuildFileAck());
  }
  co_return true;
}

// The notice and OP_PATCH_DONE, acknowledged; then the server ends the connection.
asio::awaitable<void> ReceiveTheEnd(tcp::socket& s, const Root& root) {
  uint64_t skipped = 0;
  uint8_t head[protocol::kNoticeHead];
  co_await ReadExactly(s, head, sizeof head);
  if (head[0] != OP_NOTICE) throw ClientFailed("no OP_NOTICE");
  std::string rest(static_cast<size_t>(protocol::NoticeTextBytes(protocol::ReadDeclaredLength(head))) + 1, '\0');
  co_await ReadExactly(s, rest.data(), rest.size());
  if (rest != root.notice + '\0' + static_cast<char>(OP_PATCH_DONE))
    throw ClientFailed("wrong notice or no OP_PATCH_DONE");
  co_await Send(s, protocol::BuildDoneAck());
  co_await ExpectCut(s, false, skipped);
}

asio::awaitable<void> Client(Load& load, Outcome& out) {
  const Root& root = *load.root;
  auto executor = co_await asio::this_coro::executor;
  tcp::socket s(executor);
  // Whatever happens, the connection gives up at the deadline.
  asio::steady_timer guard(executor, load.deadline);
  guard.async_wait([&s](const asio::error_code& ec) {
    if (!ec) s.close();
  });
  try {
    s.open(tcp::v4());
    if (out.role == Role::StopReading) {
      // A small window, so what the server pushes before it stalls stays small too.
      s.set_option(asio::socket_base::receive_buffer_size(8192));
    }
    co_await s.async_connect({asio::ip::address_v4::loopback(), load.serverPort}, asio::use_awaitable);
    out.port = s.local_endpoint().port();
    ++load.connected;
    {
      asio::error_code ec;
      co_await load.barrier->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    if (out.role == Role::NoHello) {
      uint64_t skipped = 0;
      co_await ExpectCut(s, false, skipped);
    } else {
      const bool fromFirst = out.role != Role::Complete && out.role != Role::Resume && out.role != Role::NoFileAck;
      co_await Send(s, protocol::BuildHello(fromFirst ? 0 : 1));
      const bool misbehaves = !InfoOf(out.role).wellBehaved && out.role != Role::NoFileAck;
      if (misbehaves) co_await MisbehaveAtTheLargeFile(s, load, out);
      if (!misbehaves && co_await ReceiveFiles(s, root, fromFirst, out)) co_await ReceiveTheEnd(s, root);
    }
    out.ok = true;
  } catch (const std::exception& e) {
    out.failure = e.what();
  }
  guard.cancel();
}

// Polls the server's log, and until the barrier opens, the server's descriptors.
asio::awaitable<void> Watch(Load& load, const int& remaining) {
  asio::steady_timer tick(co_await asio::this_coro::executor);
  // Well inside the OP_HELLO and idle time-outs, which run for every connection from its accept.
  const auto barrierBound = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTimeoutSeconds * 500);
  bool open = false;
  while (remaining > 0) {
    load.log->Poll();
    if (!open) {
      int fds = OpenFds(load.serverPid);
      load.peakServerFds = std::max(load.peakServerFds, fds);
      // Every connection is in the server's hands (or too long has passed: the clients
      // go on, and the concurrency check below says so).
      if ((load.connected == load.total && fds >= load.serverFdsBefore + load.total) ||
          std::chrono::steady_clock::now() > barrierBound) {
        open = true;
        load.barrier->expires_at(asio::steady_timer::time_point::min());  // now and for late comers
      }
    }
    tick.expires_after(std::chrono::milliseconds(open ? 50 : 5));
    co_await tick.async_wait(asio::use_awaitable);
  }
}

std::vector<Outcome> RunClients(Load& load, const std::vector<Role>& roles) {
  asio::io_context io(1);
  asio::steady_timer barrier(io, asio::steady_timer::time_point::max());
  load.barrier = &barrier;
  load.connected = 0;
  load.total = static_cast<int>(roles.size());
  load.peakServerFds = 0;
  load.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::vector<Outcome> outcomes(roles.size());
  int remaining = static_cast<int>(roles.size());
  for (size_t i = 0; i < roles.size(); ++i) {
    outcomes[i].role = roles[i];
    asio::co_spawn(io, Client(load, outcomes[i]), [&remaining](std::exception_ptr) { --remaining; });
  }
  asio::co_spawn(io, Watch(load, remaining), asio::detached);
  io.run_for(std::chrono::seconds(90));
  return outcomes;
}

struct Usage {
  long rssKb = 0;
  int fds = 0;
};

// The server's memory and descriptors once they stop moving: ten samples in a row
// (a second) with the same descriptors and memory within 1%, or what they are after 20 s.
Usage Settle(pid_t pid) {
  Usage last{RssKb(pid), OpenFds(pid)};
  int steady = 0;
  const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (steady < 10 && std::chrono::steady_clock::now() < bound) {
    usleep(100000);
    Usage now{RssKb(pid), OpenFds(pid)};
    steady = now.fds == last.fds && std::abs(now.rssKb - last.rssKb) * 100 <= last.rssKb ? steady + 1 : 0;
    last = now;
  }
  return last;
}

// Waits until the server logged at least count connection lines in all.
bool WaitForLines(LogWatch& log, size_t count) {
  const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    log.Poll();
    if (log.Lines() >= count) return true;
    if (std::chrono::steady_clock::now() > bound) return false;
    usleep(20000);
  }
}

// Under a low descriptor limit the server takes no more connections than it has
// descriptors to serve (a socket and a file each): the others are refused at once, and
// none is accepted only to be dropped when its file cannot be opened.
TEST(ServerFaults, ALowDescriptorLimitCapsTheConnectionsInsteadOfFailingThem) {
  WorkFolder work;
  const Root root = MakeRoot(work.Path());
  const fs::path serverLog = work / "server.log";
  const std::string timeout = std::to_string(kTimeoutSeconds);
  ServerProcess server(root.path, serverLog,
                       {"--threads", "1", "--idle-timeout", timeout, "--send-timeout", timeout, "--hello-timeout",
                        timeout, "--max-per-address", "1000000"},
                       40);
  EXPECT_NE(server.Log().find("descriptor limit 40: at most 10 connections instead of 1000"), std::string::npos)
      << server.Log();
  LogWatch log(serverLog);
  Load load = LoadOn(root, server, log);
  load.serverFdsBefore = OpenFds(server.Pid());
  const std::vector<Role> roles(60, Role::Complete);
  const std::vector<Outcome> outcomes = RunClients(load, roles);
  int done = 0, notServed = 0;
  for (const Outcome& o : outcomes) (o.ok ? done : notServed)++;
  // Refusals are logged as one summary line a second: each client not served must be one
  // of them, and none of the served ones.
  const std::regex summary("([0-9]+) at the connection cap of 10\\b");
  std::string text;
  int refused = 0;
  for (const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(10);;) {
    text = server.Log();
    refused = 0;
    for (std::sregex_iterator it(text.begin(), text.end(), summary), end; it != end; ++it)
      refused += std::stoi((*it)[1]);
    if (refused >= notServed || std::chrono::steady_clock::now() > bound) break;
    usleep(50000);
  }
  EXPECT_GE(done, 10);
  EXPECT_EQ(refused, notServed) << text;
  EXPECT_GE(refused, 1) << "the cap was never reached, so this shows nothing";
  EXPECT_EQ(text.find("cannot open"), std::string::npos) << text;
  EXPECT_EQ(text.find("accept failed"), std::string::npos) << text;
  const Exit stopped = server.Stop();
  EXPECT_TRUE(stopped.exited && stopped.status == 0) << stopped.Describe();
}

TEST(ServerFaults, AThousandClientsSomeVanishingOrStallingTheOthersServedAndResourcesReturned) {
  // Both ends of every connection in one process: raise the soft descriptor limit.
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
  ASSERT_GE(limit.rlim_cur, rlim_t{2500}) << "the descriptor limit is too low for a thousand connections";

  WorkFolder work;
  const Root root = MakeRoot(work.Path());
  const fs::path serverLog = work / "server.log";
  const std::string timeout = std::to_string(kTimeoutSeconds);
  ServerProcess server(root.path, serverLog,
                       {"--max-connections", "2000", "--max-per-address", "1000000", "--idle-timeout", timeout,
                        "--send-timeout", timeout, "--hello-timeout", timeout});
  LogWatch log(serverLog);
  Load load = LoadOn(root, server, log);
  const Usage started = Settle(server.Pid());

  // A first round of well-behaved clients, so that what the server keeps for good after
  // its first connections counts as its starting level.
  std::vector<Role> warmUp(10, Role::CompleteAll);
  warmUp.resize(20, Role::Complete);
  load.serverFdsBefore = started.fds;
  size_t expectedLines = 0;
  for (const Outcome& o : RunClients(load, warmUp)) ASSERT_TRUE(o.ok) << "warm-up client: " << o.failure;
  expectedLines += warmUp.size();
  ASSERT_TRUE(WaitForLines(log, expectedLines));
  const Usage before = Settle(server.Pid());

  std::vector<Role> roles;
  for (const RoleInfo& r : kRoles) roles.insert(roles.end(), r.count, r.role);
  std::mt19937 shuffle(7431);

  // Two rounds (a soak: as many as fit its time): the first shows the server giving back
  // what the load took, the later ones that nothing piles up from one load to the next
  // (what a round kept for good would be kept again).
  std::vector<Usage> after;
  // ctest's time-out (600 s) still holds during a soak: rounds start for at most 480 s.
  const auto soakEnd = std::chrono::steady_clock::now() + std::chrono::seconds(std::min(SoakSeconds(), 480));
  uint64_t compared = 0;
  int peakFds = 0;
  double seconds = 0;
  for (int round = 0; round < 2 || std::chrono::steady_clock::now() < soakEnd; ++round) {
    SCOPED_TRACE("round " + std::to_string(round + 1));
    std::shuffle(roles.begin(), roles.end(), shuffle);
    load.serverFdsBefore = round == 0 ? before.fds : after.back().fds;
    log.Forget();
    const auto startedAt = std::chrono::steady_clock::now();
    std::vector<Outcome> outcomes = RunClients(load, roles);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - startedAt).count();
    expectedLines += roles.size();
    EXPECT_TRUE(WaitForLines(log, expectedLines)) << log.Lines() << " connection lines, expected " << expectedLines;
    after.push_back(Settle(server.Pid()));

    // Every connection was held by the server at once.
    peakFds = std::max(peakFds, load.peakServerFds);
    EXPECT_GE(load.peakServerFds, load.serverFdsBefore + static_cast<int>(roles.size()))
        << "the server never held all " << roles.size() << " connections at once";

    std::map<Role, int> ok;
    int failures = 0;
    for (const Outcome& o : outcomes) {
      const RoleInfo& info = InfoOf(o.role);
      compared += o.compared;
      std::string problem = o.ok ? "" : o.failure;
      if (problem.empty()) {
        const std::vector<std::string>* endings = log.EndingOf(o.port);
        if (endings == nullptr || endings->size() != 1) {
          problem = "not exactly one log line for port " + std::to_string(o.port);
        } else if (!std::regex_search(endings->front(), std::regex(info.ending))) {
          problem = "the server ended it with \"" + endings->front() + "\"";
        }
      }
      if (problem.empty()) {
        ++ok[o.role];
      } else if (++failures <= 10) {
        ADD_FAILURE() << info.name << " client (port " << o.port << "): " << problem;
      }
    }
    for (const RoleInfo& r : kRoles) EXPECT_EQ(ok[r.role], r.count) << r.name;
  }
  const long peakKb = [&] {
    std::ifstream status("/proc/" + std::to_string(server.Pid()) + "/status");
    std::string line;
    while (std::getline(status, line))
      if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1L;
  }();

  // The server serves as before.
  std::vector<Role> afterwards(10, Role::CompleteAll);
  afterwards.resize(20, Role::Resume);
  load.serverFdsBefore = after.back().fds;
  for (const Outcome& o : RunClients(load, afterwards)) EXPECT_TRUE(o.ok) << "client after the load: " << o.failure;

  for (const Usage& a : after)
    EXPECT_LE(a.fds, before.fds + 8) << "descriptors: " << before.fds << " before, " << a.fds << " after";
#ifdef KES_SANITIZER
  // A sanitizer holds on to memory the server gave back: AddressSanitizer's quarantine
  // keeps freed blocks so that late uses show, ThreadSanitizer's shadow of every page once
  // touched stays. Resident memory is compared in the plain build; here the sanitizer's
  // own checks (leaks at the server's exit, below, under AddressSanitizer) stand in.
  std::printf("memory comparison left to the plain build: the %s sanitizer keeps freed memory resident\n",
              KES_SANITIZER);
#else
  for (const Usage& a : after)
    EXPECT_LE(a.rssKb, before.rssKb + std::max(before.rssKb / 4, 8192L))
        << "VmRSS: " << before.rssKb << " KiB before, " << a.rssKb << " KiB after";
  EXPECT_LE(after.back().rssKb, after[0].rssKb + std::max(after[0].rssKb / 10, 1024L))
      << "VmRSS grew from " << after[0].rssKb << " KiB after the first round to " << after.back().rssKb
      << " KiB after the last (" << after.size() << " rounds)";
#endif
  // A clean stop; in a sanitizer build also no leak or error report at exit.
  const Exit stopped = server.Stop();
  EXPECT_TRUE(stopped.exited && stopped.status == 0) << stopped.Describe() << "\n"
                                                     << ReadText(serverLog).substr(0, 20000);

  int faults = 0;
  for (const RoleInfo& r : kRoles)
    if (!r.wellBehaved) faults += r.count;
  std::printf("server under load: %zu rounds of %zu clients, %.1f s in all; per round %d well-behaved and %d faults (",
              after.size(), roles.size(), seconds, static_cast<int>(roles.size()) - faults, faults);
  for (const RoleInfo& r : kRoles)
    if (!r.wellBehaved) std::printf("%d %s, ", r.count, r.name);
  std::printf(
      "time-outs %d s); %llu bytes compared; server fds %d at start, %d after warm-up, peak %d, %d after the first "
      "round and %d after the last; VmRSS %ld KiB at start, %ld KiB after warm-up, peak %ld KiB, %ld KiB after the "
      "first round and %ld KiB after the last\n",
      kTimeoutSeconds, static_cast<unsigned long long>(compared), started.fds, before.fds, peakFds, after[0].fds,
      after.back().fds, started.rssKb, before.rssKb, peakKb, after[0].rssKb, after.back().rssKb);
}

}  // namespace
}  // namespace robust
